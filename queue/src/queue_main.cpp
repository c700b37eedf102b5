// sandock-queue QUEUE init: makes the sample queue's schema, or upgrades it, and the roles a fleet's
// hosts, collector and submitters are given. The one program that changes the schema; run by the role
// that owns the database.
#include <cstdio>
#include <string>
#include <vector>

#include "sandock/queue/connection.h"
#include "sandock/queue/schema.h"
#include "sandock/text.h"
#include "sandock/queue/sample_queue.h"

namespace {

constexpr const char* kUsage =
    "Usage: sandock-queue QUEUE init\n"
    "  QUEUE  the samplequeue address of the profiles: postgresql://USER@HOST/DB, or sqlite:PATH\n"
    "  init   makes the queue's schema or upgrades it to this version, and the group roles\n"
    "         sandock_worker, sandock_collector and sandock_submitter (PostgreSQL; run as the role that\n"
    "         owns the database). Changes nothing on an up-to-date queue.\n"
    "Exit status: 0 done, 1 the database refused or a superuser must act first, 2 wrong usage or address\n";

int InitPostgresql(const std::string& address) {
    using namespace sandock::queue;
    std::string error;
    auto target = ParseQueueUri(address, &error);
    if (!target) {
        std::fprintf(stderr, "sandock-queue: the queue address cannot be used: %s\n",
                     sandock::Printable(error).c_str());
        return 2;
    }
    Connection conn(*target, [](const std::string& line) {
        std::fprintf(stderr, "sandock-queue: %s\n", sandock::Printable(line).c_str());
    });
    if (!conn.TryConnect(&error)) {
        std::fprintf(stderr, "sandock-queue: postgresql://%s cannot be reached: %s\n",
                     target->display.c_str(), sandock::Printable(error).c_str());
        return 1;
    }
    InitReport report;
    if (!InitSchema(conn, &report, &error)) {
        std::fprintf(stderr, "sandock-queue: postgresql://%s: %s\n", target->display.c_str(),
                     sandock::Printable(error).c_str());
        return 1;
    }
    for (const std::string& line : report.lines) std::printf("%s\n", sandock::Printable(line).c_str());
    if (!report.superuserStatements.empty()) {
        std::printf("This role may not make roles. A superuser must run, then run init again:\n");
        for (const std::string& statement : report.superuserStatements)
            std::printf("  %s\n", statement.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() != 2 || args[1] != "init") {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (sandock::queue::IsPostgresqlUri(args[0])) return InitPostgresql(args[0]);
    // An SQLite queue belongs to one host and its user: opening it makes or checks it.
    std::string why;
    if (!sandock::queue::QueueTextAcceptable(args[0], &why)) {
        std::fprintf(stderr, "sandock-queue: the queue address cannot be used: %s\n", why.c_str());
        return 2;
    }
    sandock::queue::QueueOptions options;
    options.owner = "sandock-queue";
    std::string error;
    auto queue = sandock::queue::OpenSampleQueue(args[0], options, &error);
    if (!queue) {
        std::fprintf(stderr, "sandock-queue: %s cannot be used: %s\n", args[0].c_str(),
                     sandock::Printable(error).c_str());
        return 1;
    }
    std::printf("The queue %s is ready\n", queue->Describe().c_str());
    return 0;
}
