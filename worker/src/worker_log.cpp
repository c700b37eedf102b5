#include "sandock/worker/worker_log.h"

#include <cstdio>

#include "sandock/fs.h"
#include "sandock/runlog.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

void WorkerLog::Log(const std::string& message) {
    // One message, one line: whatever a caller let through from the queue, the guest or a sample cannot
    // start a line of its own that sandock-report would take for the worker's, nor steer a terminal.
    const std::string line = Printable(message);
    // Without a writable run log the line still reaches whoever watches the worker's output.
    if (!WriteRunLog(profilePath_, line)) std::fprintf(stderr, "%s\n", line.c_str());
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
