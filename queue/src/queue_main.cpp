// sandock-queue QUEUE COMMAND ...: the queue's administration. `init` makes the sample queue's schema, or
// upgrades it, and the roles a fleet's hosts, collector, submitters and web server are given (the one
// program that changes the schema; run by the role that owns the database); `token` administers
// sandock-web's API tokens.
#include <cstdio>
#include <string>
#include <vector>

#include "sandock/queue/connection.h"
#include "sandock/queue/sample_queue.h"
#include "sandock/queue/schema.h"
#include "sandock/text.h"
#include "token_command.h"

namespace {

constexpr const char* kInitUsage =
    "init     makes the queue's schema or upgrades it to this version, and the group roles\n"
    "         sandock_worker, sandock_collector, sandock_submitter and sandock_web (PostgreSQL; run as the\n"
    "         role that owns the database). Changes nothing on an up-to-date queue.\n";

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

int Init(const std::string& address, const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "Usage: sandock-queue QUEUE %s", kInitUsage);
        return 2;
    }
    if (sandock::queue::IsPostgresqlUri(address)) return InitPostgresql(address);
    // An SQLite queue belongs to one host and its user: opening it makes or checks it.
    std::string why;
    if (!sandock::queue::QueueTextAcceptable(address, &why)) {
        std::fprintf(stderr, "sandock-queue: the queue address cannot be used: %s\n", why.c_str());
        return 2;
    }
    sandock::queue::QueueOptions options;
    options.owner = "sandock-queue";
    std::string error;
    auto queue = sandock::queue::OpenSampleQueue(address, options, &error);
    if (!queue) {
        std::fprintf(stderr, "sandock-queue: %s cannot be used: %s\n", address.c_str(),
                     sandock::Printable(error).c_str());
        return 1;
    }
    std::printf("The queue %s is ready\n", queue->Describe().c_str());
    return 0;
}

struct Subcommand {
    const char* name;
    const char* usage;
    int (*run)(const std::string& queue, const std::vector<std::string>& args);
};

const Subcommand kSubcommands[] = {
    {"init", kInitUsage, Init},
    {"token", sandock::queue::kTokenUsage,
     [](const std::string& queue, const std::vector<std::string>& args) {
         return sandock::queue::TokenCommand(queue, args, stdout, stderr);
     }},
};

void Usage(std::FILE* to) {
    std::fputs(
        "Usage: sandock-queue QUEUE COMMAND ...\n"
        "  QUEUE    the samplequeue address of the profiles: postgresql://USER@HOST/DB, or sqlite:PATH\n",
        to);
    for (const Subcommand& c : kSubcommands) std::fprintf(to, "  %s", c.usage);
    std::fputs(
        "Exit status: 0 done, 1 the database refused or a superuser must act first, 2 wrong usage or "
        "address\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        Usage(stdout);
        return 0;
    }
    if (args.size() >= 2) {
        for (const Subcommand& c : kSubcommands)
            if (args[1] == c.name)
                return c.run(args[0], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    Usage(stderr);
    return 2;
}
