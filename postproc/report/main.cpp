// sandock-report RESULTS_FOLDER [-o OUT_DIR] [--json-only] [--misp] [--stix] ...: the findings of a
// result folder as report.html (one self-contained page) and report.json, and with --misp and --stix
// one MISP event and one STIX 2.1 bundle per analysis, written into OUT_DIR (default: the results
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

#include "export.h"
#include "report.h"
#include "sandock/fs.h"
#include "sandock/postproc/report_text.h"
#include "sandock/postproc/result_folders.h"
#include "sandock/postproc/result_listing.h"
#include "sandock/process.h"

namespace {

namespace fs = std::filesystem;

// Printed to stdout for -h or --help with status 0, and to stderr with status 2 when an argument
// matches no option or RESULTS_FOLDER is missing.
constexpr const char* kUsage =
    "Usage: sandock-report RESULTS_FOLDER [-o OUT_DIR] [--json-only] [--misp | --misp-small] [--stix]\n"
    "                      [--permalink-base URL] [--tlp LEVEL] [--allow-list FILE] [--to-ids KINDS]\n"
    "\n"
    "  Runs the post-processing plug-ins over RESULTS_FOLDER and writes report.html (a self-contained\n"
    "  page) and report.json into OUT_DIR (default: RESULTS_FOLDER).\n"
    "  --json-only          write report.json only\n"
    "  --misp               one MISP event per analysis: OUT_DIR/misp/MD5+TYPE.json\n"
    "  --misp-small         the same, only network indicators, hashes, YARA rules and serious\n"
    "                       findings, each event under 1 MB\n"
    "  --stix               one STIX 2.1 bundle per analysis: OUT_DIR/stix/MD5+TYPE.json\n"
    "  --permalink-base URL the analysis's permalink in the MISP event: URL/MD5+TYPE\n"
    "  --tlp LEVEL          tag the MISP events tlp:LEVEL (clear, white, green, amber, amber+strict, red)\n"
    "  --allow-list FILE    values never exported, one a line\n"
    "  --to-ids KINDS       indicator kinds marked for detection, comma-separated, or \"none\"\n"
    "                       (default: domain,ip,url,md5,sha1,sha256)\n";

// Writes next to the target, piece by piece as render produces it, and renames, so a reader never
// sees half a report.
bool WriteAtomically(const std::string& path,
                     const std::function<bool(const sandock::report::Writer&)>& render, std::string* error) {
    // The temporary name is the target's own path plus a template suffix, so the temporary file
    // sits in the target's folder until it takes the target's place.
    sandock::ReplaceOptions options;
    options.tempTemplate = path + ".XXXXXX";
    const sandock::IoStatus written = sandock::ReplaceFile(path, options, [&render](int fd) {
        // Pieces are gathered up to a block before they are written.
        std::string block;
        bool ok = true;
        // Writes and empties the block. Once a write has failed, ok stays false, and later calls
        // write nothing but still empty the block, so pieces stop piling up in memory.
        auto flush = [&] {
            ok = ok && sandock::WriteAll(fd, block);
            block.clear();
            return ok;
        };
        const bool rendered = render([&](std::string_view piece) {
            block += piece;
            // The sink lets render go on while the block stays under 1 MiB (1,048,576 bytes). A
            // piece that reaches that size triggers a write, and a failed write returns false so
            // render can stop early. Example: 1,000,000 bytes held plus a 60,000-byte piece makes
            // 1,060,000, which is written out at once.
            return block.size() < (1u << 20) || flush();
        });
        // The last flush writes what is left even when render gave up; the file counts as written
        // only when that flush and render both succeeded.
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

// One MISP event and one STIX bundle per analysis, into OUT_DIR/misp/ and OUT_DIR/stix/.
int WriteExports(const sandock::report::Run& run, const std::string& ownDir, const std::string& outDir,
                 bool misp, bool stix, const sandock::report::ExportOptions& options) {
    namespace report = sandock::report;
    std::vector<std::string> plugins;
    for (const auto& name : run.plugins) plugins.push_back(ownDir + name);
    // One listing of the results folder serves every sample below.
    const sandock::postproc::Listing results = sandock::postproc::ListResults(run.resultsDir);
    if (!results.opened)
        return Fail("cannot read the results folder " + run.resultsDir + ": " + std::strerror(errno));
    // Each chosen format pairs its subfolder under OUT_DIR with its renderer; the lambdas hold
    // options by reference, and options outlives every call made here.
    std::vector<std::pair<std::string, std::function<std::string(const report::ExportAnalysis&)>>> formats;
    if (misp)
        formats.emplace_back(
            "misp/", [&](const report::ExportAnalysis& a) { return report::MispEventJson(a, options); });
    if (stix)
        formats.emplace_back(
            "stix/", [&](const report::ExportAnalysis& a) { return report::StixBundleJson(a, options); });
    // Every subfolder is made before the first analysis is gathered, so a folder that cannot be
    // made stops the program before any export is written.
    for (const auto& [folder, render] : formats) {
        std::error_code ec;
        fs::create_directories(outDir + folder, ec);
        if (ec) return Fail("cannot create the output folder " + outDir + folder + ": " + ec.message());
    }
    auto warn = [](std::string_view line) {
        fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    for (const auto& sample : run.samples) {
        const std::string name = report::ExportFileName(sample);
        // A sample without a usable file name is skipped with a message while the others are still
        // exported; its log name came from the guest, so it is escaped before printing.
        if (name.empty()) {
            fprintf(stderr, "sandock-report: no export of \"%s\": its md5 and type make no file name\n",
                    sandock::postproc::EscapedForMessage(sample.log).c_str());
            continue;
        }
        const report::ExportAnalysis analysis =
            report::AnalysisForExport(run, sample, plugins, results, {}, warn);
        for (const auto& [folder, render] : formats) {
            const std::string path = outDir + folder + name;
            const std::string text = render(analysis);
            std::string error;
            // Each export is one piece, written atomically. The first write that fails ends the
            // program with status 1, and the files already written stay.
            if (!WriteAtomically(
                    path, [&](const report::Writer& w) { return w(text); }, &error))
                return Fail(error);
            printf("%s\n", path.c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, a reader of stdout that goes away does not end the program by signal.
    signal(SIGPIPE, SIG_IGN);
    std::string resultsArg, outArg;
    bool jsonOnly = false, misp = false, stix = false;
    sandock::report::ExportOptions exportOptions;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Options that take a value match only when another argument follows; otherwise they fall
        // through to the branches below, so a trailing "-o" ends in the usage text.
        const bool hasValue = i + 1 < argc;
        if (a == "-o" && hasValue) {
            outArg = argv[++i];
        } else if (a == "--json-only") {
            jsonOnly = true;
        } else if (a == "--misp" || a == "--misp-small") {
            misp = true;
            // Either spelling turns the MISP export on; once --misp-small is given, the event
            // stays small even if --misp comes later.
            exportOptions.small = exportOptions.small || a == "--misp-small";
        } else if (a == "--stix") {
            stix = true;
        } else if (a == "--permalink-base" && hasValue) {
            exportOptions.permalinkBase = argv[++i];
        } else if (a == "--tlp" && hasValue && sandock::report::IsTlpLevel(argv[i + 1])) {
            exportOptions.tlp = argv[++i];
        } else if (a == "--allow-list" && hasValue) {
            std::string error;
            if (!exportOptions.allowList.Load(argv[++i], &error)) return Fail(error);
        } else if (a == "--to-ids" && hasValue) {
            // The option replaces the default kinds instead of adding to them; the value "none",
            // taken only as a whole, leaves the set empty.
            exportOptions.toIds.clear();
            std::string kinds = argv[++i];
            // Empty items are skipped, and at <= size lets the text after the last comma count.
            // Example: "domain,,ip," (11 characters): at 0, comma 6 gives domain; at 7, comma 7
            // gives nothing; at 8, comma 10 gives ip; at 11, no comma, so 11 gives nothing; at 12
            // the loop ends.
            for (std::size_t at = 0; kinds != "none" && at <= kinds.size();) {
                std::size_t comma = std::min(kinds.find(',', at), kinds.size());
                if (comma > at) exportOptions.toIds.insert(kinds.substr(at, comma - at));
                at = comma + 1;
            }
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

    // An empty program directory is replaced by "/proc/self/exe/" only for CollectRun; the warning
    // below and WriteExports still get the empty text.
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

    // Without -o the reports go into the results folder itself. The folder is made when missing
    // and then given a final "/" so that file names can be appended.
    std::string outDir = outArg.empty() ? run.resultsDir : outArg;
    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec) return Fail("cannot create the output folder " + outDir + ": " + ec.message());
    if (outDir.back() != '/') outDir += '/';

    // Links in the page are relative, so results folder and report can be moved together.
    std::string linkBase;
    // Both folders are made canonical first, so symbolic links and ".." do not skew the relative
    // path. Example: results /data/run1 and output /data/run1/html give "..", so links start with
    // "../"; the same folder gives "." and no prefix.
    fs::path rel = fs::relative(fs::canonical(run.resultsDir, ec), fs::canonical(outDir, ec), ec);
    if (ec) return Fail("cannot relate " + outDir + " to " + run.resultsDir + ": " + ec.message());
    if (rel != ".") linkBase = rel.string() + "/";

    using sandock::report::Writer;
    // report.json is always written, and first; report.html follows unless --json-only was given.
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
    // The exports come only after both reports were written, and their status becomes the exit
    // status.
    if (misp || stix) return WriteExports(run, own, outDir, misp, stix, exportOptions);
    return 0;
}
