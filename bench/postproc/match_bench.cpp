// How long postsandock takes to pick the files of every sample out of a results directory: the listing
// once, then for every log file the files fed to the plug-ins and the unpacked sample copies, through the
// runner's own functions. For comparison, the same choice made by trying every name of the listing for
// every log file. Run by hand (see README.md).
//
// Usage: postproc_match_bench RESULTS_DIR
#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sandock/postproc/report_text.h"
#include "sandock/postproc/result_listing.h"

namespace {

namespace postproc = sandock::postproc;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::size_t EveryName(const postproc::Listing& listing, const std::string& pattern) {
    std::size_t n = 0;
    for (const auto& name : listing.names) n += fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RESULTS_DIR\n", argv[0]);
        return 2;
    }
    std::string dir = postproc::ResultsDirText(argv[1]);
    auto start = std::chrono::steady_clock::now();
    postproc::Listing listing = postproc::ListResults(dir);
    double listed = Seconds(std::chrono::steady_clock::now() - start);
    start = std::chrono::steady_clock::now();
    std::vector<std::string> logs = listing.Matching("*sandock.log2");
    std::size_t picked = 0;
    for (const auto& log : logs) {
        picked += listing.Matching(postproc::SamplePattern(log, "*.*")).size();
        picked += listing.Matching(postproc::SamplePattern(log, "sample.*")).size();
    }
    double indexed = Seconds(std::chrono::steady_clock::now() - start);

    start = std::chrono::steady_clock::now();
    std::size_t tried = 0;
    for (const auto& log : logs) {
        tried += EveryName(listing, postproc::SamplePattern(log, "*.*"));
        tried += EveryName(listing, postproc::SamplePattern(log, "sample.*"));
    }
    double everyName = Seconds(std::chrono::steady_clock::now() - start);

    std::printf("%zu names, %zu log files, %zu files picked (%zu by trying every name)\n",
                listing.names.size(), logs.size(), picked, tried);
    std::printf("listing: %.4f s\n", listed);
    std::printf("matching through the index: %.4f s\n", indexed);
    std::printf("matching by trying every name: %.4f s\n", everyName);
    return picked == tried ? 0 : 1;
}
