/*
 * Validates a profile's settings before a run and turns the outcome into a label. RunProfileCheck
 * goes through the sample-type regexes, the tool and result file lists, the two directories, the
 * three VM commands, the required fields and the kill workaround, recording a message and a
 * control to mark at each failure. Checks go on after a failure and each one overwrites the
 * previous, so the last failing check in this order is the one reported. The helpers decide token
 * boundaries, blank text, %vmid% quoting and directory writability.
 */
#include "sandock/gui/profile_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sandock/fs.h"
#include "sandock/pattern.h"
#include "sandock/process.h"
#include "sandock/text.h"

namespace sandock::gui {

namespace {

// Characters that may be part of a file name token; a match counts as a whole token only when
// neither neighbour is one of these.
bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '#' || c == '+' || c == '-' || c == ',' || c == '.';
}

// An editor with nothing but blanks and line breaks counts as empty.
bool BlankText(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Square brackets in a results line are dropped before searching, so "[log.txt]" is looked for as
// log.txt.
std::string RemoveBrackets(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '[' && c != ']') out += c;
    return out;
}

}  // namespace

bool VmidOutsideQuotes(std::string_view command) {
    // The worker splits at blanks; only a double-quoted argument keeps a blank inside.
    for (size_t at = command.find("%vmid%"); at != std::string_view::npos;
         at = command.find("%vmid%", at + 1)) {
        // The double quotes before each occurrence are counted; an even count means it stands
        // outside quotes. Example: echo "%vmid%" has one quote before the token, so that
        // occurrence is quoted.
        size_t quotes = 0;
        for (size_t i = 0; i < at; ++i)
            if (command[i] == '"') ++quotes;
        if (quotes % 2 == 0) return true;
    }
    return false;
}

// Black, and any value not listed, give black.
Rgb ColourOf(TextColour c) {
    switch (c) {
        case TextColour::Red:
            return {255, 0, 0};
        case TextColour::Green:
            return {0, 255, 0};
        case TextColour::Black:
            break;
    }
    return {0, 0, 0};
}

const std::vector<ControlId>& CheckResetControls() {
    static const std::vector<ControlId> controls = {
        ControlId::GenFtpLabel,        ControlId::GenResultsLabel,    ControlId::GenVmSolutionLabel,
        ControlId::GenVmInstanceLabel, ControlId::GenSampleNameLabel, ControlId::TypCprLabel,
        ControlId::TypCppLabel,        ControlId::TypPlusLabel,       ControlId::ProToolsLabel,
        ControlId::ProResultsLabel,    ControlId::ProBeforeLabel,     ControlId::ProAfterLabel,
        ControlId::ResBeforeLabel,     ControlId::ResAfterLabel,      ControlId::ResWhileLabel,
        ControlId::ResEveryLabel,      ControlId::GenStartCmdLabel,   ControlId::GenStopCmdLabel,
        ControlId::GenRevertCmdLabel,  ControlId::TypSelectFrame,     ControlId::TypMatch,
        ControlId::TypNotMatch,        ControlId::TypScript,          ControlId::MainActual,
        ControlId::CfgCheckResult,
    };
    return controls;
}

size_t FindFileToken(std::string_view text, std::string_view word, size_t start) {
    // An empty word or a start of 0 is taken as not found.
    if (word.empty() || start == 0) return 0;
    size_t from = start - 1;
    while (from < text.size()) {
        size_t idx = text.find(word, from);
        if (idx == std::string_view::npos) return 0;
        size_t end = idx + word.size();  // index just after the word
        bool left = idx == 0 || !IsTokenChar(text[idx - 1]);
        bool right = end == text.size() || !IsTokenChar(text[end]);
        if (left && right) return idx + 1;
        // Searching goes on one past a rejected match, so a later or overlapping whole-token match
        // is still found.
        from = idx + 1;
    }
    return 0;
}

std::optional<std::string> RegexCompileError(std::string_view pattern) {
    Pattern compiled;
    if (compiled.Compile(pattern)) return std::nullopt;
    return compiled.error();
}

bool ProbeWritable(const std::string& directory) {
    // The exchange directory is writable by the guest, so "test.sandock" may already be there, even as
    // a link planted to make us truncate another file. Create it exclusively (never through a link) and
    // delete only what was created here.
    std::string probe = directory + "test.sandock";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    }
    if (errno == EEXIST) {
        // Someone else's file of that name: judge the directory by its permissions instead.
        return DirectoryWritable(directory);
    }
    // Any other failure, a missing directory or missing permission among them, counts as not
    // writable.
    return false;
}

CheckResult RunProfileCheck(const CheckInput& in) {
    std::string message = "OK";
    std::optional<ControlId> marked;
    // fail keeps only the latest failure, so the result always reflects the last failing check.
    auto fail = [&](ControlId c, std::string text) {
        marked = c;
        message = std::move(text);
    };

    for (const SampleTypeSection& t : in.types) {
        if (auto err = RegexCompileError(t.regexEqu))
            fail(ControlId::TypSelectFrame, "Sample-Type " + t.name + " : RegexEqu-Error, " + *err);
        if (auto err = RegexCompileError(t.regexNot))
            fail(ControlId::TypSelectFrame, "Sample-Type " + t.name + " : RegexNot-Error, " + *err);
    }

    // Directories are used with or without their final "/": the save adds it.
    const std::string ftp = AsDirectory(TrimBlanks(in.ftpPath));
    if (!BlankText(in.toolsText)) {
        for (const std::string& line : SplitAtLineFeeds(in.toolsText, true)) {
            std::string name = TrimBlanks(line);
            // An empty line inside a non-blank list fails too, reported with an empty name.
            if (!Exists(ftp + name) || name.empty())
                fail(ControlId::ProToolsLabel, "File '" + name + "' not found in directory '" + ftp + "'");
        }
    }

    if (!BlankText(in.resultsText)) {
        for (const std::string& line : SplitAtLineFeeds(in.resultsText, true)) {
            std::string name = TrimBlanks(RemoveBrackets(line));
            // A result file must appear as a whole token in the before-sample or after-sample
            // actions; start 1 searches from the beginning.
            if (FindFileToken(in.beforeSampleText, name, 1) == 0 &&
                FindFileToken(in.afterSampleText, name, 1) == 0)
                fail(ControlId::ProResultsLabel, "File '" + name + "' not found in actions");
        }
    }

    auto directoryTests = [&](const std::string& typed, ControlId label) {
        std::string trimmed = TrimBlanks(typed);
        // Both tests always run, so for a missing directory the later write message is the one
        // kept; the text is tested as typed but reported trimmed.
        if (!IsDirectory(typed)) fail(label, "Directory '" + trimmed + "' not found");
        if (!ProbeWritable(AsDirectory(typed))) fail(label, "Cannot write to directory '" + trimmed + "'");
    };
    directoryTests(in.ftpPath, ControlId::GenFtpLabel);
    directoryTests(in.resultsDirectory, ControlId::GenResultsLabel);

    const bool vmidHasBlank = in.vmInstance.find_first_of(" \t") != std::string::npos;
    auto commandTests = [&](const std::string& command, ControlId label, const char* what) {
        const std::string line = TrimBlanks(command);
        if (line.empty()) return;  // reported below
        // The program is the text up to the first blank; a tab does not end it.
        const std::string program = line.substr(0, line.find(' '));
        if (FindInPath(program).empty())
            fail(label, "Program '" + program + "' of the command for " + what + " not found in PATH");
        if (vmidHasBlank && VmidOutsideQuotes(line))
            fail(label, "The VM's name holds a blank: write \"%vmid%\" in double quotes in the command for " +
                            std::string(what));
    };
    commandTests(in.startCommand, ControlId::GenStartCmdLabel, "starting the VM");
    commandTests(in.stopCommand, ControlId::GenStopCmdLabel, "stopping the VM");
    commandTests(in.revertCommand, ControlId::GenRevertCmdLabel, "reverting the VM");

    // These come after the command tests, so an empty command's message replaces any earlier
    // message for the same label.
    if (TrimBlanks(in.sampleName).empty()) fail(ControlId::GenSampleNameLabel, "No name entered");
    if (TrimBlanks(in.vmInstance).empty()) fail(ControlId::GenVmInstanceLabel, "No VM chosen");
    if (TrimBlanks(in.startCommand).empty())
        fail(ControlId::GenStartCmdLabel, "No command for starting the VM");
    if (TrimBlanks(in.stopCommand).empty())
        fail(ControlId::GenStopCmdLabel, "No command for stopping the VM");
    if (TrimBlanks(in.revertCommand).empty())
        fail(ControlId::GenRevertCmdLabel, "No command for reverting the VM");

    // killall ends every VirtualBox process of the host, the other worker's VM included; that worker
    // refuses to start beside it, and the other way round.
    if (in.killAllOn && in.otherWorkerRuns)
        fail(ControlId::GenVmSolutionLabel,
             "Kill workaround (killall) is on while another worker runs on this host");

    CheckResult r;
    // Success needs both that fail never ran and that no control is marked; otherwise the label
    // reads e.g. "Error: No VM chosen!".
    if (message == "OK" && !marked) {
        r.ok = true;
        r.label = "OK";
    } else {
        r.ok = false;
        r.label = "Error: " + message + "!";
        r.marked = marked;
    }
    return r;
}

}  // namespace sandock::gui
