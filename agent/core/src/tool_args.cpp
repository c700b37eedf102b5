// Argument handling of the carried tool programs; kept apart so that the small programs link nothing
// else of the agent.
#include "sandock/agent/agent.h"

namespace sandock::agent {

// Blanks and tabs separate arguments, and double quotes toggle quoting and are dropped, so `a "b
// c"d` gives "a" and "b cd". An index past the last argument gives "".
std::string CommandLineArgument(std::string_view commandLine, int index) {
    size_t i = 0;
    for (int n = 0;; ++n) {
        while (i < commandLine.size() && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
        if (i >= commandLine.size()) return "";
        std::string arg;
        bool quoted = false;
        for (; i < commandLine.size(); ++i) {
            const char c = commandLine[i];
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                arg += c;
            }
        }
        if (n == index) return arg;
    }
}

uint64_t SleepMilliseconds(std::string_view argument) {
    size_t i = 0;
    while (i < argument.size() && (argument[i] == ' ' || argument[i] == '\t')) ++i;
    bool negative = false;
    // A leading sign is accepted, and a negative value means no sleep at all.
    if (i < argument.size() && (argument[i] == '+' || argument[i] == '-')) negative = argument[i++] == '-';
    uint64_t seconds = 0;
    for (; i < argument.size() && argument[i] >= '0' && argument[i] <= '9'; ++i) {
        seconds = seconds * 10 + static_cast<uint64_t>(argument[i] - '0');
        // Reading stops at the first non-digit, so "5s" gives 5000. The cap of 100000000 seconds
        // keeps the product with 1000 far below the uint64 limit.
        if (seconds > 100000000ULL) seconds = 100000000ULL;  // years: plenty, and no overflow
    }
    return negative ? 0 : seconds * 1000;
}

PictureFormat PictureFormatFor(std::string_view fileName) {
    const size_t cut = fileName.find_last_of("./\\");
    // Only a dot after the last slash or backslash counts, so "dir.x/pic" has no extension.
    if (cut == std::string_view::npos || fileName[cut] != '.') return PictureFormat::None;
    const std::string_view ext = fileName.substr(cut + 1);
    // The match is case-sensitive, so "shot.PNG" gives None.
    if (ext == "png") return PictureFormat::Png;
    if (ext == "jpg" || ext == "jpeg") return PictureFormat::Jpeg;
    if (ext == "bmp") return PictureFormat::Bmp;
    return PictureFormat::None;
}

}  // namespace sandock::agent
