// The indicators of one analysis: what the plug-ins that read its files name as touched by the sample
// (domains, addresses, web addresses, files, registry values, command lines, rule names), gathered by
// running the installed plug-ins in their indicator mode ("PLUGIN --indicators FILE") through the same
// per-sample loop as the findings.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/postproc/plugins.h"
#include "sandock/postproc/result_listing.h"

namespace sandock::postproc {

// The argument that asks a plug-in for its indicators instead of its findings.
inline constexpr std::string_view kIndicatorsArgument = "--indicators";

struct Indicator {
    std::string kind;   // "domain", "ip", "url", "path", "regkey", "process", "yara", or a plug-in's own
    std::string value;  // printable: control characters written as \xNN
    auto operator<=>(const Indicator&) const = default;
};

// One "KIND<TAB>VALUE" line of a plug-in: the kind 1 to 32 of a-z, 0-9 and "-", starting with a
// letter, the value not empty and not cut at the line limit; the value's control characters (a second
// TAB included) are masked again. Anything else (a finding line of a plug-in that does not know the
// indicator mode) is no indicator.
std::optional<Indicator> ParseIndicatorLine(std::string_view line);

struct AnalysisIndicators {
    bool found = false;   // the analysis's log file is in the folder (under a name the loop takes)
    std::string address;  // the web address of a URL sample, else empty
    std::vector<Indicator> indicators;  // without duplicates, by kind, then value (bytes)
};

// Runs every plug-in in indicator mode over the files of the analysis whose log file is logName (a
// name in results, the listing of resultsDir with its final "/"), under the runner's deadlines and
// rules for result files. A plug-in that prints no indicator lines, or cannot start, adds nothing;
// warn hears what the loop tells (skipped names, plug-ins ended at their deadline).
AnalysisIndicators IndicatorsOfAnalysis(const std::string& resultsDir, const Listing& results,
                                        const std::string& logName, const std::vector<std::string>& plugins,
                                        const RunOptions& options, const std::string& program,
                                        const LineSink& warn);

}  // namespace sandock::postproc
