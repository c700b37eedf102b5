// sandock-queue QUEUE COMMAND: the operator's tool for one sample queue. One table of subcommands; each
// group's logic lives in its own source file.
#include <cstdio>
#include <string>
#include <vector>

#include "sandock/queue/queue_commands.h"

namespace {

using sandock::queue::QueueCommandArgs;

struct Subcommand {
    const char* name;
    const char* usage;  // the lines of the usage text, each indented
    int (*run)(const std::string& queueText, const QueueCommandArgs& args, std::FILE* out, std::FILE* err);
};

constexpr Subcommand kSubcommands[] = {
    {"init",
     "  init              makes the queue's schema or upgrades it to this version (in one transaction, "
     "saying\n"
     "                    from which version to which), and the group roles sandock_worker,\n"
     "                    sandock_collector and sandock_submitter (PostgreSQL; run as the role that owns "
     "the\n"
     "                    database). Changes nothing on an up-to-date queue.\n",
     sandock::queue::InitCommand},
    {"status",
     "  status [--json]   the analyses by state, what each worker holds and what failed (--json: for\n"
     "                    monitoring)\n",
     sandock::queue::StatusCommand},
    {"retry", "  retry MD5[+TYPE]  a failed or done sample (or one analysis of it) analysed again, once\n",
     sandock::queue::RetryCommand},
    {"forget", "  forget MD5        the sample leaves the queue with its bytes; it is not analysed again\n",
     sandock::queue::ForgetCommand},
};

void PrintUsage(std::FILE* to) {
    std::fputs(
        "Usage: sandock-queue QUEUE COMMAND\n"
        "  QUEUE             the samplequeue address of the profiles: postgresql://USER@HOST/DB, or\n"
        "                    sqlite:PATH\n",
        to);
    for (const Subcommand& c : kSubcommands) std::fputs(c.usage, to);
    std::fputs(
        "Every command but init says \"no such queue\" for an address that holds none.\n"
        "Exit status: 0 done; 1 the database refused, a superuser must act first, or nothing was\n"
        "retried or forgotten; 2 wrong usage, an unusable address, or no such queue\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        PrintUsage(stdout);
        return 0;
    }
    if (args.size() >= 2) {
        for (const Subcommand& c : kSubcommands) {
            if (args[1] != c.name) continue;
            const int status = c.run(args[0], QueueCommandArgs(args.begin() + 2, args.end()), stdout, stderr);
            if (status != sandock::queue::kWrongUsage) return status;
            break;
        }
    }
    PrintUsage(stderr);
    return 2;
}
