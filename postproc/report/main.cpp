// sandock-report RESULTS_FOLDER [-o OUT_DIR] [--json-only]: the findings of a result folder as
// report.html (one self-contained page) and report.json, written into OUT_DIR (default: the results
// folder itself). The plug-ins are the ones next to this program, as for postsandock.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "report.h"
#include "sandock/fs.h"
#include "sandock/postproc/result_folders.h"
#include "sandock/process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: sandock-report RESULTS_FOLDER [-o OUT_DIR] [--json-only]\n"
    "\n"
    "  Runs the post-processing plug-ins over RESULTS_FOLDER and writes report.html (a self-contained\n"
    "  page) and report.json into OUT_DIR (default: RESULTS_FOLDER).\n"
    "  --json-only   write report.json only\n";

// Writes next to the target, piece by piece as render produces it, and renames, so a reader never
// sees half a report.
bool WriteAtomically(const std::string& path,
                     const std::function<bool(const sandock::report::Writer&)>& render, std::string* error) {
    sandock::ReplaceOptions options;
    options.tempTemplate = path + ".XXXXXX";
    const sandock::IoStatus written = sandock::ReplaceFile(path, options, [&render](int fd) {
        // Pieces are gathered up to a block before they are written.
        std::string block;
        bool ok = true;
        auto flush = [&] {
            ok = ok && sandock::WriteAll(fd, block);
            block.clear();
            return ok;
        };
        const bool rendered = render([&](std::string_view piece) {
            block += piece;
            return block.size() < (1u << 20) || flush();
        });
        if (flush() && rendered) return sandock::IoStatus();
        return sandock::IoStatus::Errno("write");
    });
    if (!written) *error = "cannot write " + path + " (" + written.cause() + ")";
    return static_cast<bool>(written);
}

int Fail(const std::string& message) {
    fprintf(stderr, "sandock-report: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string resultsArg, outArg;
    bool jsonOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-o" && i + 1 < argc) {
            outArg = argv[++i];
        } else if (a == "--json-only") {
            jsonOnly = true;
        } else if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (resultsArg.empty() && !a.empty() && (a[0] != '-' || a == "-")) {
            resultsArg = a;
        } else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    if (resultsArg.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }

    std::string own = sandock::ProgramDirectory();
    sandock::report::Run run;
    std::string error;
    if (!sandock::report::CollectRun(own.empty() ? "/proc/self/exe/" : own, resultsArg, "", &run, &error)) {
        return Fail(error);
    }
    if (run.samples.empty()) {
        // Pointed at results_directory instead of a run's folder: say where the results are.
        for (const auto& line : sandock::postproc::WhereResultsLie(
                 run.resultsDir, sandock::postproc::RunFoldersBelow(run.resultsDir)))
            fprintf(stderr, "sandock-report: %s\n", line.c_str());
    }
    if (run.plugins.empty()) {
        fprintf(stderr, "sandock-report: no plug-ins next to the program (%s): the report lists files only\n",
                own.c_str());
    }

    std::string outDir = outArg.empty() ? run.resultsDir : outArg;
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) return Fail("cannot create the output folder " + outDir + ": " + ec.message());
    if (outDir.back() != '/') outDir += '/';

    // Links in the page are relative, so results folder and report can be moved together.
    std::string linkBase;
    fs::path rel = fs::relative(fs::canonical(run.resultsDir, ec), fs::canonical(outDir, ec), ec);
    if (ec) return Fail("cannot relate " + outDir + " to " + run.resultsDir + ": " + ec.message());
    if (rel != ".") linkBase = rel.string() + "/";

    using sandock::report::Writer;
    if (!WriteAtomically(
            outDir + "report.json", [&](const Writer& w) { return sandock::report::RenderJson(run, w); },
            &error))
        return Fail(error);
    printf("%sreport.json\n", outDir.c_str());
    if (!jsonOnly) {
        if (!WriteAtomically(
                outDir + "report.html",
                [&](const Writer& w) { return sandock::report::RenderHtml(run, linkBase, w); }, &error))
            return Fail(error);
        printf("%sreport.html\n", outDir.c_str());
    }
    return 0;
}
