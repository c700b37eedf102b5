// sandock-queue QUEUE COMMAND: the operator's tool for one sample queue. One table of subcommands; each
// group's logic lives in its own source file.
#include <cstdio>
#include <string>
#include <vector>

#include "sandock/queue/queue_commands.h"
#include "token_command.h"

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
     "                    sandock_collector, sandock_submitter and sandock_web (PostgreSQL; run as the\n"
     "                    role that owns the database). Changes nothing on an up-to-date queue.\n",
     sandock::queue::InitCommand},
    {"status",
     "  status [--json]   the analyses by state, what each worker holds and what failed (--json: for\n"
     "                    monitoring)\n",
     sandock::queue::StatusCommand},
    {"retry", "  retry MD5[+TYPE]  a failed or done sample (or one analysis of it) analysed again, once\n",
     sandock::queue::RetryCommand},
    {"forget", "  forget MD5        the sample leaves the queue with its bytes; it is not analysed again\n",
     sandock::queue::ForgetCommand},
    {"token",
     "  token add NAME --scope read,submit,admin [--expires DAYS] [--webhook URL]\n"
     "                    makes an API token for sandock-web and prints it once (only its SHA-256 is\n"
     "                    stored); with a webhook, also the secret its calls are signed with\n"
     "  token list | token revoke NAME\n",
     sandock::queue::TokenCommand},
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
