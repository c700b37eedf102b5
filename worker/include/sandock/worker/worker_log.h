// The worker's lines in the run log of its profile.
#pragma once

#include <set>
#include <string>

namespace sandock::worker {

class WorkerLog {
  public:
    explicit WorkerLog(std::string profilePath) : profilePath_(std::move(profilePath)) {}
    void Log(const std::string& message);
    // One run-log line per pass for a helper program that cannot be started.
    void ReportMissingTool(const std::string& tool, const std::string& what);
    // A new pass reports missing helper programs again.
    void NewPass() { reportedTools_.clear(); }
    // Removes a file (with tree: a folder with all it holds); a failure gets one log line. True when
    // nothing is left under the name.
    bool RemoveLogged(const std::string& path, bool tree = false);

  private:
    std::string profilePath_;
    std::set<std::string> reportedTools_;
};

}  // namespace sandock::worker
