// The one per-sample plug-in loop of postsandock and sandock-report: list the samples of a results
// folder, run every plug-in over every file of every sample, find the sample's web address, and hand
// it all over in the order a run one plug-in call after the other would give. The plug-in calls of
// different result files run side by side in a pool of threads sized to the processors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/postproc/plugins.h"
#include "sandock/postproc/result_listing.h"

namespace sandock::postproc {

// One sample of a results folder.
struct SampleEntry {
    std::size_t index = 0;                 // in the order the samples are handed over
    std::string log;                       // the log file's name: prefix + "++sandock.log2"
    std::vector<std::string> files;        // every file of the sample (prefix + "++*"), listing order
    std::vector<std::string> pluginFiles;  // those the plug-ins get (prefix + "++*.*"), listing order
};

// What the loop learned about a sample besides its findings.
struct SampleFacts {
    bool hasFindings = false;
    bool addressLooked = false;  // the address was looked for (always, or only with findings)
    std::string address;         // web address of a URL sample, else empty
    int64_t logTime = 0;         // modification time of the log file (0 when it cannot be read)
};

struct LoopOptions {
    std::string resultsDir;  // with a final "/"
    std::string logPattern;  // the log files to take, e.g. beginning + "*sandock.log2"
    std::vector<std::string> plugins;
    std::string program;                // names the program in warnings ("postsandock")
    unsigned jobs = 0;                  // plug-in calls at once; 0: one per processor
    bool addressOfEverySample = false;  // else only samples with findings have their archive opened
    Deadlines deadlines;
    // Arguments before the result file in every plug-in call: none for findings, {"--indicators"}.
    std::vector<std::string> pluginMode;
};

struct LoopCallbacks {
    // Every sample, in listing order, before its findings.
    std::function<void(const SampleEntry&, const SampleFacts&)> onSample;
    // Every finding of that sample: plug-in by its index in LoopOptions::plugins, the line as printed.
    std::function<void(std::size_t plugin, std::string_view line)> onFinding;
    // After the sample's last finding.
    std::function<void(const SampleEntry&)> onSampleEnd;
    // Messages about skipped names, plug-ins that cannot start and children that were ended; these
    // may come from the pool's threads (one at a time).
    LineSink warn;
};

// The samples of a results folder listing: log files matching logPattern whose names hold no
// control characters, with their files. A skipped name is told to warn.
std::vector<SampleEntry> ListSamples(const std::string& resultsDir, const Listing& results,
                                     const std::string& logPattern, const std::string& program,
                                     const LineSink& warn);

// The whole loop; every callback but warn is called on the caller's thread, in order.
void RunSampleLoop(const LoopOptions& options, const Listing& results, const LoopCallbacks& callbacks);

// The processors this process may run on (at least 1).
unsigned ProcessorCount();

}  // namespace sandock::postproc
