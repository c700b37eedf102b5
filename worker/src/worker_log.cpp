#include "sandock/worker/worker_log.h"

#include <cstdio>

#include "sandock/fs.h"
#include "sandock/runlog.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

void WorkerLog::Log(const std::string& message) {
    // Without a writable run log the line still reaches whoever watches the worker's output.
    if (!WriteRunLog(profilePath_, message)) std::fprintf(stderr, "%s\n", message.c_str());
}

void WorkerLog::ReportMissingTool(const std::string& tool, const std::string& what) {
    if (!reportedTools_.insert(tool).second) return;
    Log(what);
}

bool WorkerLog::RemoveLogged(const std::string& path, bool tree) {
    const IoStatus removed = tree ? RemoveTree(path) : RemoveFile(path);
    if (removed) return true;
    Log("    Could not be deleted (" + removed.cause() + "): " + Printable(path));
    return false;
}

}  // namespace sandock::worker
