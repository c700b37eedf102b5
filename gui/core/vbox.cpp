/*
 * Runs VBoxManage to learn which VirtualBox generation is installed and to list its machines.
 * CollectOutput starts the program, captures its standard output, waits for it to exit and returns
 * the text with normalised line ends. The other functions build on that text.
 */
#include "sandock/gui/vbox.h"

#include <unistd.h>

#include <vector>

#include "sandock/fs.h"
#include "sandock/process.h"
#include "sandock/text.h"

namespace sandock::gui {

// Banners are checked for generation 2, then 3, then 4, and the first match wins; text with none
// of them gives 0.
int GenerationFromBanner(std::string_view text) {
    if (text.find("VirtualBox Command Line Management Interface Version 2") != std::string_view::npos)
        return 2;
    if (text.find("VirtualBox Command Line Management Interface Version 3") != std::string_view::npos)
        return 3;
    if (text.find("Oracle VM VirtualBox Command Line Management Interface Version 4") !=
        std::string_view::npos)
        return 4;
    return 0;
}

std::string CollectOutput(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.captureStdout = true;
    auto child = Spawn(argv, options);
    // A program that cannot be started gives an empty string, which GenerationFromBanner reads as
    // 0.
    if (!child) return "";
    std::string raw;
    (void)ReadAll(child->stdoutFd(), raw);  // a client that broke off: what it said is all there is
    child->CloseStdout();
    child->Wait();
    // Line by line, each line followed by a line feed (a last line without one gets it too).
    std::string out;
    size_t start = 0;
    while (start < raw.size()) {
        size_t lf = raw.find('\n', start);
        std::string line = raw.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        // This drops the carriage return of "\r\n" line ends, so both "a\r\n" and "a" come out as
        // "a\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line;
        out += '\n';
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return out;
}

int DetectVirtualBoxGeneration() {
    std::string text = CollectOutput("VBoxManage", {"list", "vms"});
    // The banner is looked for in the output of both runs taken together.
    text += CollectOutput("VBoxManage", {});
    return GenerationFromBanner(text);
}

std::string ListVirtualMachines() {
    return TrimChars(CollectOutput("VBoxManage", {"list", "vms"}), " ");
}

}  // namespace sandock::gui
