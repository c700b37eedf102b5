#include "sandock/worker/status_writes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sandock/worker/stop_signal.h"

namespace sandock::worker {

void StatusWrites::Update(const StatusUpdate& update) {
    const IoStatus written = WriteStatus(profilePath_, update);
    if (!written && !writeFailing_)
        log_.Log("Status could not be written to the profile (" + written.cause() + "): " + profilePath_);
    writeFailing_ = !written;
}

void StatusWrites::NoteProgress(const std::string& path, int64_t progress, bool now) {
    StatusUpdate done;
    done.actual = "";
    done.last = path;
    done.progressact = progress;
    pendingProgress_ = done;
    // Samples passed over quickly (already done, unsupported) are written at most once a second: the
    // GUI looks every 5 s, and a kill only costs a few skips on resume.
    if (now || std::chrono::steady_clock::now() - lastProgressWrite_ >= std::chrono::seconds(1))
        FlushProgress();
}

void StatusWrites::FlushProgress() {
    if (!pendingProgress_) return;
    Update(*pendingProgress_);
    pendingProgress_.reset();
    lastProgressWrite_ = std::chrono::steady_clock::now();
}

void StatusWrites::ForgetQuit() {
    quit_ = 0;
    quitStamp_.reset();
}

int64_t StatusWrites::ReadQuit() {
    if (int signal = StopSignalReceived()) {
        if (!stopSignalLogged_) {
            log_.Log("Stop requested by " + StopSignalName(signal) +
                     ": handled like quit = 2 (VM stopped and reverted)");
            stopSignalLogged_ = true;
        }
        quit_ = 2;
        return quit_;
    }
    // The profile only changes by a rewrite (new inode, size or time stamp): while it is unchanged the
    // last value read still holds, and skipping a done sample costs no locked read.
    struct stat st;
    std::optional<std::tuple<dev_t, ino_t, off_t, int64_t>> stamp;
    if (::stat(profilePath_.c_str(), &st) == 0) {
        stamp = std::make_tuple(st.st_dev, st.st_ino, st.st_size,
                                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    }
    if (stamp && quitStamp_ && *stamp == *quitStamp_) return quit_;
    auto status = ReadStatus(profilePath_);
    quit_ = status ? status->quit : 0;
    quitStamp_ = status ? stamp : std::nullopt;
    return quit_;
}

void StatusWrites::BackupProfileLogged() {
    if (IoStatus backup = BackupProfile(profilePath_); !backup)
        log_.Log("Configuration backup could not be written (" + backup.cause() +
                 "): " + BackupPath(profilePath_));
}

void StatusWrites::DeleteBackupLogged() {
    // A backup left behind would be put over the profile at the next start.
    if (!DeleteBackup(profilePath_))
        log_.Log("Configuration backup could not be deleted (" + std::string(std::strerror(errno)) +
                 "): " + BackupPath(profilePath_));
}

}  // namespace sandock::worker
