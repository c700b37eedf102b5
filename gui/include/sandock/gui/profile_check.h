// The configuration check: plausibility tests over the values shown in the windows (not the saved file).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/gui/layout.h"
#include "sandock/gui/sample_types.h"

namespace sandock::gui {

// The texts of the controls the check reads, as they stand in the windows.
struct CheckInput {
    std::vector<SampleTypeSection> types;
    std::string toolsText;         // "Tools to transfer:" editor
    std::string resultsText;       // "Results to transfer ([...] to ZIP):" editor
    std::string beforeSampleText;  // "Actions BEFORE sample gets executed:" editor
    std::string afterSampleText;   // "Actions AFTER sample exited or time's up:" editor
    std::string ftpPath;           // "FTP-Directory:" field
    std::string resultsDirectory;  // results "Directory:" field
    std::string sampleName;
    std::string vmInstance;
    std::string startCommand;
    std::string stopCommand;
    std::string revertCommand;
    bool killAllOn = false;        // any of the six killall boxes
    bool otherWorkerRuns = false;  // a worker of another profile runs on this host
};

struct CheckResult {
    bool ok = true;
    std::string label;                // the check-result label's text ("OK" or "Error: ...!")
    std::optional<ControlId> marked;  // the control whose text turns red
};

enum class TextColour { Black, Red, Green };
struct Rgb {
    unsigned char r, g, b;
};
Rgb ColourOf(TextColour c);

// The controls whose text colour is set back to black at the start of every check.
const std::vector<ControlId>& CheckResetControls();

CheckResult RunProfileCheck(const CheckInput& input);

// 1-based position of the first occurrence of `word` at or after `start` that stands as a whole token,
// or 0. Token characters: a-z, A-Z, 0-9 and "_#+-,."; an empty word is never a token.
size_t FindFileToken(std::string_view text, std::string_view word, size_t start);

// Compiles a pattern as the worker does (PCRE2, no options). Empty when it compiles; otherwise the
// library's error text.
std::optional<std::string> RegexCompileError(std::string_view pattern);

// True when a "%vmid%" of a VM command line stands outside double quotes (so a VM name with a blank
// would be split into several arguments).
bool VmidOutsideQuotes(std::string_view command);

// The write probe: can a file be created in `directory` (plain concatenation with "test.sandock")?
[[nodiscard]] bool ProbeWritable(const std::string& directory);

}  // namespace sandock::gui
