// The folder walk: the sample source read directly, one file or every file below a folder (in the
// order of `find`), resumed after "last" of [status].
#include <string>

#include "sandock/error_report.h"
#include "sandock/exchange.h"
#include "sandock/worker/sample_source.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

AnalysisEnd FolderWalk::AnalyseAll(bool laterPass, bool directoryMode) {
    SANDOCK_STEP();
    const PassSettings& s = p_.settings;
    const std::string findFailure =
        "Samplesource could not be listed: find could not be started! ... No samples.";
    if (directoryMode) {
        if (s.progressact == 0) {
            if (!s.persistence) p_.log.Log("Checking samplesource");
            const IoResult<long> counted = CountSamples(p_.port, s.samplesource);
            if (!counted) p_.log.ReportMissingTool("find", findFailure);
            const long count = counted ? *counted : 0;
            if (!s.persistence) p_.log.Log("Analyzing " + std::to_string(count) + " samples");
            StatusUpdate u;
            u.progressmax = count;
            p_.status.Update(u);
        }
        if (!listing_.Open(s.samplesource)) p_.log.ReportMissingTool("find", findFailure);
        if (!s.last.empty()) {
            p_.log.Log("Fast forward to last position");
            if (!listing_.SkipPast(p_.port, s.last)) {
                if (listing_.open())
                    p_.log.Log("Last position not found in the samplesource, nothing left to analyse: " +
                               Printable(s.last));
                listing_.Close();
            }
        }
    } else {
        StatusUpdate u;
        u.progressmax = 1;
        p_.status.Update(u);
    }

    const std::string readyDirectory = s.resultsDirectory + std::string(exchange::kReadyFolder);
    int64_t progress = s.progressact;
    bool singleDone = false;
    while (true) {
        SANDOCK_STEP();
        std::string path;
        if (directoryMode) {
            if (!listing_.Next(p_.port, path)) break;
        } else {
            if (singleDone) break;
            path = s.samplesource;
            singleDone = true;
        }

        if (p_.status.ReadQuit() != 0) break;

        // Sample names are chosen by whoever made the sample. A line break would end the line of
        // "last" or "actual" in [status] and smuggle in keys of its own (a "quit = 2" there stops the
        // run), so such a sample is passed over without its path ever reaching the profile.
        if (path.find_first_of("\r\n") != std::string::npos) {
            p_.log.Log("Sample skipped, its path holds a line break: " + Printable(path));
            StatusUpdate skipped;
            skipped.progressact = ++progress;
            p_.status.FlushProgress();
            p_.status.Update(skipped);
            continue;
        }
        std::string why;
        if (directoryMode && !p_.scope.Contains(path, &why)) {
            p_.log.Log("Sample skipped (" + why + "): " + Printable(path));
            p_.status.NoteProgress(path, ++progress, true);
            continue;
        }

        std::string md5;
        std::optional<Typing> typed = p_.facts.Type(path, directoryMode, &md5);
        if (!typed) {
            p_.status.NoteProgress(path, ++progress, true);
            continue;
        }
        const std::string extension = Extension(path);
        const Typing& typing = *typed;

        bool analysed = false;
        for (const SampleType* type : typing.candidates) {
            SANDOCK_STEP();
            const std::string analysisExtension =
                type->overrideSuffix.empty() ? extension : type->overrideSuffix;
            if (p_.status.ReadQuit() == 2) {
                p_.status.FlushProgress();
                p_.analysis.EmergencyStop(s.ftpPath +
                                          exchange::SampleFileName(s.samplename, analysisExtension));
                return AnalysisEnd::Emergency;
            }
            const std::string prefix = exchange::ResultPrefix(md5, exchange::kWorkerMachine, type->name);
            if (MarkerPresent(readyDirectory + exchange::ReadyMarkerName(prefix)) && !s.override) {
                if (!s.persistence) p_.log.Log(prefix + ": Already done");
                continue;
            }
            p_.status.FlushProgress();
            analysed = true;
            AnalysisEnd end = p_.analysis.Analyse(path, md5, typing.description, *type, analysisExtension);
            if (end == AnalysisEnd::Skipped) break;
            // A VM command that cannot be started leaves this sample unfinished for the next run.
            if (end != AnalysisEnd::Done) return end;
        }
        if (typing.candidates.empty() && !laterPass) {
            p_.log.Log((md5.empty() ? std::string() : md5 + ": ") + "Unsupported filetype (" +
                       typing.description + ")");
        }

        p_.status.NoteProgress(path, ++progress, analysed);
    }
    return AnalysisEnd::Done;
}

}  // namespace sandock::worker
