// sandock-queue QUEUE init: makes the sample queue's schema, or upgrades it, and the roles a fleet's
// hosts, collector and submitters are given. The one program that changes a PostgreSQL queue's schema;
// run by the role that owns the database.
#include <cstdio>
#include <string>

#include "sandock/queue/connection.h"
#include "sandock/queue/queue_commands.h"
#include "sandock/queue/schema.h"
#include "sandock/text.h"

namespace sandock::queue {

namespace {

int InitPostgresql(const std::string& address, std::FILE* out, std::FILE* err) {
    std::string error;
    auto target = ParseQueueUri(address, &error);
    if (!target) {
        std::fprintf(err, "sandock-queue: the queue address cannot be used: %s\n", Printable(error).c_str());
        return 2;
    }
    Connection conn(*target, [err](const std::string& line) {
        std::fprintf(err, "sandock-queue: %s\n", Printable(line).c_str());
    });
    if (!conn.TryConnect(&error)) {
        std::fprintf(err, "sandock-queue: postgresql://%s cannot be reached: %s\n", target->display.c_str(),
                     Printable(error).c_str());
        return 1;
    }
    InitReport report;
    if (!InitSchema(conn, &report, &error)) {
        std::fprintf(err, "sandock-queue: postgresql://%s: %s\n", target->display.c_str(),
                     Printable(error).c_str());
        return 1;
    }
    for (const std::string& line : report.lines) std::fprintf(out, "%s\n", Printable(line).c_str());
    if (!report.superuserStatements.empty()) {
        std::fprintf(out, "This role may not make roles. A superuser must run, then run init again:\n");
        for (const std::string& statement : report.superuserStatements)
            std::fprintf(out, "  %s\n", statement.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int InitCommand(const std::string& queueText, const QueueCommandArgs& args, std::FILE* out, std::FILE* err) {
    if (!args.empty()) return kWrongUsage;
    if (IsPostgresqlUri(queueText)) return InitPostgresql(queueText, out, err);
    // An SQLite queue belongs to one host and its user: opening it makes or upgrades it.
    std::string why;
    if (!QueueTextAcceptable(queueText, &why)) {
        std::fprintf(err, "sandock-queue: the queue address cannot be used: %s\n", why.c_str());
        return 2;
    }
    QueueOptions options;
    options.owner = "sandock-queue";
    std::string error;
    auto queue = OpenSampleQueue(queueText, options, &error);
    if (!queue) {
        std::fprintf(err, "sandock-queue: %s cannot be used: %s\n", Printable(queueText).c_str(),
                     Printable(error).c_str());
        return 1;
    }
    std::fprintf(out, "The queue %s is ready\n", queue->Describe().c_str());
    return 0;
}

}  // namespace sandock::queue
