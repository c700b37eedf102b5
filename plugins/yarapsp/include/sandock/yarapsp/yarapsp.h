// yarapsp: the YARA plug-in of the post-processing runner. It scans result files (and, for a sample's
// log file, the sample copy inside that sample's archive) with the operator's YARA rules and reports one
// finding line per matching rule.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct YR_RULES;

namespace sandock::yarapsp {

// The default most a scan reads of one file or archive entry.
inline constexpr uint64_t kDefaultMaxBytes = uint64_t{256} << 20;
inline constexpr int kDefaultTimeoutSeconds = 120;

// The level of a rule that has no "severity" but a "score" (0 to 100, as community rule sets rank their
// rules): at least `serious` is "a", at least `noteworthy` is "w", below that "i".
struct ScoreLevels {
    int64_t serious = 75;
    int64_t noteworthy = 40;
};

// The external variables every scan defines, in this order; rules may compare them.
inline constexpr const char* kExternalNames[] = {"filename", "filepath", "extension", "filetype", "owner"};

struct Settings {
    std::string rulesDir;  // ends with "/"
    std::string cacheDir;  // where the compiled rule set is kept; ends with "/"
    uint64_t maxBytes = kDefaultMaxBytes;
    int timeoutSeconds = kDefaultTimeoutSeconds;
    ScoreLevels scoreLevels;
};

// The rules folder from SANDOCK_YARA_RULES (else the profile directory's "yara/"), the cache in the
// profile directory's ".yara-cache/", the limits from SANDOCK_YARA_MAX_BYTES and SANDOCK_YARA_TIMEOUT
// (seconds) when they hold positive numbers, and the score levels from SANDOCK_YARA_SCORE_LEVELS
// ("SERIOUS,NOTEWORTHY", e.g. "75,40") when it holds two numbers, the first not below the second.
Settings SettingsFromEnvironment();

using LineSink = std::function<void(std::string_view)>;

// One line of a scan's output.
struct Finding {
    std::string line;  // as the plug-in prints it
    std::string rule;  // the matching rule's name; empty for a line that is no rule match
};
using FindingSink = std::function<void(const Finding&)>;

// The values of the external variables for one scan.
struct Externals {
    std::string filename, filepath, extension, filetype, owner;
};
// What the externals hold for a file named `name` (the part after its result prefix and "++", or the
// whole name without one) at `path` of an analysis of sample-type `type`: extension from the name's last
// ".", lower-cased with its dot (".exe"; empty without one), filetype the type upper-cased, owner empty.
Externals ExternalsFor(std::string_view name, std::string_view path, std::string_view type);

// The operator's compiled rules, loaded at the first file that needs them and kept for every later file
// of the same process: a call with many files pays the load once.
class Scanner {
  public:
    Scanner(Settings settings, LineSink warning);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Scans what belongs to one result file and hands every finding to `finding`; warnings (a rule file
    // that does not compile, an unreadable file) go to the warning sink. Never throws, never prompts.
    void Scan(const std::string& path, const FindingSink& finding);

  private:
    YR_RULES* Rules();

    Settings settings_;
    LineSink warning_;
    bool initialised_ = false;
    bool loaded_ = false;
    YR_RULES* rules_ = nullptr;
};

}  // namespace sandock::yarapsp
