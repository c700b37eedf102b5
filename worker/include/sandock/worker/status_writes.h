// The worker's side of the profile's [status]: progress and state written for the GUI, the stop request
// read back, and the backup of the profile taken before each sample.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "sandock/profile_store.h"
#include "sandock/worker/worker_log.h"

namespace sandock::worker {

class StatusWrites {
  public:
    StatusWrites(std::string profilePath, WorkerLog& log) : profilePath_(std::move(profilePath)), log_(log) {}
    // Writes [status]; a failure is logged once until a write succeeds again.
    void Update(const StatusUpdate& update);
    // The sample just passed as "last" with its progress; written now or, for samples passed over
    // quickly, at most once a second.
    void NoteProgress(const std::string& path, int64_t progress, bool now);
    // Writes progress noted but not yet written.
    void FlushProgress();
    // The stop request: 2 after SIGTERM or SIGINT, else quit of [status] (0 when it cannot be read).
    int64_t ReadQuit();
    // The last value ReadQuit returned.
    int64_t quit() const { return quit_; }
    // The next ReadQuit reads the profile even when it looks unchanged.
    void ForgetQuit();
    // Backup of the profile before a sample, and its deletion at the end of the run, with a log line on
    // failure.
    void BackupProfileLogged();
    void DeleteBackupLogged();

  private:
    std::string profilePath_;
    WorkerLog& log_;
    int64_t quit_ = 0;
    // The profile (device, inode, size, modification time) as it was when quit was last read.
    std::optional<std::tuple<dev_t, ino_t, off_t, int64_t>> quitStamp_;
    bool stopSignalLogged_ = false;  // the stop by signal has its one log line
    std::optional<StatusUpdate> pendingProgress_;
    bool writeFailing_ = false;
    std::chrono::steady_clock::time_point lastProgressWrite_{};
};

}  // namespace sandock::worker
