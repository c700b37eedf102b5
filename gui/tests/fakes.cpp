/*
 * Creates the private HOME's profile directory on construction and reads a profile's log back as
 * messages, each line stripped of its prefix.
 */
#include "fakes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sandock::gui::test {

TempHome::TempHome() {
    mkdir(profileDir().c_str(), 0755);
}

std::vector<std::string> LogMessages(const std::string& profilePath) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(profilePath + ".log"));
    std::string line;
    while (std::getline(in, line)) {
        size_t bar = line.find(" | ");
        // Skips the three characters of " | "; a line without that separator is kept whole.
        out.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
    }
    return out;
}

}  // namespace sandock::gui::test
