/*
 * Turns the output of plug-ins run in indicators mode into a sorted, duplicate-free list of
 * indicators for one analysis. ParseIndicatorLine accepts only "kind<TAB>value" lines with a
 * restricted kind and makes the value terminal-safe. IndicatorsOfAnalysis drives RunSampleLoop
 * over this analysis's result names alone, with every plug-in called with kIndicatorsArgument. Its
 * onFinding callback parses each line into a std::set, and onSample records that a sample was seen
 * and its address.
 */
#include "sandock/postproc/indicators.h"

#include <algorithm>
#include <set>

#include "sandock/postproc/report_text.h"
#include "sandock/postproc/sample_loop.h"

namespace sandock::postproc {

// Rules: the kind is 1 to 32 characters, starts with a lowercase letter and holds only lowercase
// letters, digits or '-', and the value is not empty. For example "url\tx" gives {"url", "x"},
// while "\tx", "URL\tx" and "url\t" give nothing.
std::optional<Indicator> ParseIndicatorLine(std::string_view line) {
    // A line cut at the limit would give a value that is not the plug-in's.
    if (line.size() > kLineLimit) return std::nullopt;
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0 || tab > 32 || tab + 1 >= line.size()) return std::nullopt;
    std::string_view kind = line.substr(0, tab);
    if (kind[0] < 'a' || kind[0] > 'z') return std::nullopt;
    for (char c : kind) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    }
    return Indicator{std::string(kind), TerminalSafe(line.substr(tab + 1))};
}

AnalysisIndicators IndicatorsOfAnalysis(const std::string& resultsDir, const Listing& results,
                                        const std::string& logName, const std::vector<std::string>& plugins,
                                        const RunOptions& options, const std::string& program,
                                        const LineSink& warn) {
    AnalysisIndicators out;
    LoopOptions loop;
    loop.resultsDir = resultsDir;
    loop.logPattern = LiteralPattern(logName);
    loop.plugins = plugins;
    loop.pluginMode = {std::string(kIndicatorsArgument)};
    loop.program = program;
    loop.jobs = options.jobs;
    loop.deadlines = options.deadlines;
    loop.addressOfEverySample = true;
    // The set orders and deduplicates, so the same indicator from several plug-ins or samples
    // appears once.
    std::set<Indicator> found;
    LoopCallbacks callbacks;
    // Each reported sample overwrites address, so with several samples the last one reported wins.
    callbacks.onSample = [&](const SampleEntry&, const SampleFacts& facts) {
        out.found = true;
        out.address = facts.address;
    };
    callbacks.onFinding = [&](std::size_t, std::string_view line) {
        if (auto indicator = ParseIndicatorLine(line)) found.insert(*std::move(indicator));
    };
    callbacks.warn = warn;
    // Only this analysis's names: the folder's skipped entries were told by whoever listed it, and the
    // loop need not look through the whole folder again.
    Listing own;
    own.opened = results.opened;
    // SamplePattern with "*" turns the agent-log part of logName into a wildcard, so every file of
    // this analysis matches, not only its log.
    own.names = results.Matching(SamplePattern(logName, "*"));
    RunSampleLoop(loop, own, callbacks);
    // Moving out in set order leaves indicators sorted.
    out.indicators.assign(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return out;
}

}  // namespace sandock::postproc
