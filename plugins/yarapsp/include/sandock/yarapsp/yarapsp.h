// yarapsp: the YARA plug-in of the post-processing runner. It scans result files (and, for a sample's
// log file, the sample copy inside that sample's archive) with the operator's YARA rules and reports one
// finding line per matching rule.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sandock::yarapsp {

// The default most a scan reads of one file or archive entry.
inline constexpr uint64_t kDefaultMaxBytes = uint64_t{256} << 20;
inline constexpr int kDefaultTimeoutSeconds = 120;

struct Settings {
    std::string rulesDir;  // ends with "/"
    std::string cacheDir;  // where the compiled rule set is kept; ends with "/"
    uint64_t maxBytes = kDefaultMaxBytes;
    int timeoutSeconds = kDefaultTimeoutSeconds;
};

// The rules folder from SANDOCK_YARA_RULES (else the profile directory's "yara/"), the cache in the
// profile directory's ".yara-cache/", and the limits from SANDOCK_YARA_MAX_BYTES and
// SANDOCK_YARA_TIMEOUT (seconds) when they hold positive numbers.
Settings SettingsFromEnvironment();

using LineSink = std::function<void(std::string_view)>;

// Scans what belongs to one result file and hands every finding line to finding and every warning (a
// rule file that does not compile, an unreadable file) to warning. Never throws, never prompts.
void ScanResultFile(const std::string& path, const Settings& settings, const LineSink& finding,
                    const LineSink& warning);

}  // namespace sandock::yarapsp
