// `sandock-queue QUEUE token ...`: sandock-web's API tokens.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sandock::queue {

inline constexpr const char* kTokenUsage =
    "token add NAME --scope read,submit,admin [--expires DAYS] [--webhook URL]\n"
    "         makes an API token for sandock-web and prints it once (only its SHA-256 is stored); with a\n"
    "         webhook, also the secret its calls are signed with\n"
    "  token list | token revoke NAME\n";

// args: what follows "token". Exit status: 0 done, 1 the database refused, 2 wrong usage.
int TokenCommand(const std::string& queueText, const std::vector<std::string>& args, std::FILE* out,
                 std::FILE* err);

}  // namespace sandock::queue
