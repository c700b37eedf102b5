#include "fakes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sandock::gui::test {

TempHome::TempHome() {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    char tmpl[] = "/tmp/sandock-gui-test.XXXXXX";
    path_ = std::string(mkdtemp(tmpl)) + "/";
    setenv("HOME", path_.c_str(), 1);
    mkdir((path_ + ".sandock").c_str(), 0755);
}

TempHome::~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!oldHome_.empty()) setenv("HOME", oldHome_.c_str(), 1);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> LogMessages(const std::string& profilePath) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(profilePath + ".log"));
    std::string line;
    while (std::getline(in, line)) {
        size_t bar = line.find(" | ");
        out.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
    }
    return out;
}

}  // namespace sandock::gui::test
