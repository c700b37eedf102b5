/*
 * Produces the postsandock report. The results path and the optional name beginning are
 * normalised, and a missing path prints the usage text. Otherwise plug-ins are found in ownDir,
 * the results directory is listed once, and both go to RunSampleLoop. onSample rebuilds the shared
 * prefix string and onFinding prepends it, so each finding line carries the prefix of the latest
 * sample that had findings. Each early stop only emits a message and returns.
 */
#include "sandock/postproc/postsandock.h"

#include "sandock/exchange.h"
#include "sandock/postproc/report_text.h"
#include "sandock/postproc/result_folders.h"
#include "sandock/postproc/result_listing.h"
#include "sandock/postproc/sample_loop.h"
#include "sandock/text.h"
#include "sandock/version.h"

namespace sandock::postproc {

void Run(const std::string& ownDir, const std::vector<std::string>& args, const LineSink& emit,
         const LineSink& warn, const RunOptions& runOptions) {
    // An absent or blank-only first argument leaves resultsDir empty, which selects the usage
    // text. A non-empty one always ends in '/'.
    std::string resultsDir = ResultsDirText(args.size() > 0 ? args[0] : "");
    std::string beginning = TrimBlanks(args.size() > 1 ? args[1] : "");
    if (resultsDir.empty()) {
        for (auto line : {"", "postsandock", "===========", "",
                          "Version: " SANDOCK_POSTPROC_VERSION " (Build " SANDOCK_POSTPROC_BUILD ")", "",
                          "Usage: postsandock _resultspath_ [_resultfilenamebeginning_]", ""}) {
            emit(line);
        }
        return;
    }

    bool opened = false;
    std::vector<std::string> plugins = FindPlugins(ownDir, &opened);
    // A plug-in folder that cannot be opened gives the message alone; an opened but empty one
    // gives it between blank lines.
    if (!opened) {
        emit("No plugins available!");
        return;
    }
    if (plugins.empty()) {
        emit("");
        emit("No plugins available!");
        emit("");
        return;
    }

    // Both arguments go through TerminalSafe, so control bytes in them are written escaped.
    emit("# RESULTSPATH = " + TerminalSafe(resultsDir));
    emit("# RESULTFILE = " + TerminalSafe(beginning));

    // The directory is read once: nothing here writes into it, so one listing serves every step.
    Listing results = ListResults(resultsDir);
    if (!results.opened) {
        emit("");
        emit("No results available!");
        emit("");
        return;
    }

    LoopOptions options;
    options.resultsDir = resultsDir;
    // E.g. beginning "abc" gives "abc*" followed by kAgentLog, and an empty beginning matches
    // every agent log. beginning is not passed through LiteralPattern, so fnmatch characters in it
    // keep their meaning.
    options.logPattern = beginning + "*" + std::string(exchange::kAgentLog);
    options.plugins = std::move(plugins);
    options.program = "postsandock";
    options.jobs = runOptions.jobs;
    options.deadlines = runOptions.deadlines;
    std::string prefix;
    LoopCallbacks callbacks;
    callbacks.onSample = [&](const SampleEntry& sample, const SampleFacts& facts) {
        // The prefix is rebuilt only for samples with findings, and its fields are escaped by
        // ReportPrefix.
        if (facts.hasFindings)
            prefix = ReportPrefix(exchange::Md5OfResultName(sample.log), facts.logTime, facts.address);
    };
    callbacks.onFinding = [&](std::size_t, std::string_view line) {
        std::string out = prefix;
        out += TerminalSafe(line);
        emit(out);
    };
    callbacks.warn = warn;
    // Pointed at results_directory instead of a run's folder: say where the results are.
    if (results.Matching(options.logPattern).empty())
        for (const auto& line : WhereResultsLie(resultsDir, RunFoldersBelow(resultsDir)))
            warn("postsandock: " + line);
    RunSampleLoop(options, results, callbacks);
}

}  // namespace sandock::postproc
