// Profiles on the Researcher: where they live, the [status] mailbox shared by the worker and the GUI,
// and the backup that shows a forced quit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandock/io_result.h"

namespace sandock {

// $HOME + "/" + ".sandock/" (HOME always gets a trailing "/").
std::string ProfileDirectory();
// Creates the directory when missing.
[[nodiscard]] bool EnsureProfileDirectory();

inline constexpr int kProfileLockTtl = 10;

// The arguments of WriteStatus; a key that is not given stays unchanged.
struct StatusUpdate {
    std::optional<std::string> actual;
    std::optional<std::string> last;
    std::optional<int64_t> quit;
    std::optional<std::string> suffix;
    std::optional<std::string> type;
    std::optional<int64_t> progressmax;
    std::optional<int64_t> progressact;
    std::optional<int64_t> starttime;  // 0 is always written; other values only when none is set yet
};

// The update that starts the progress from the beginning: no current or last sample, no extension or
// type, progress 0 and the start time cleared (worker between passes, GUI's RESET).
StatusUpdate ProgressReset();

// Rewrites only the tail after the "[status]" line, under the profile's lock. The bytes before that line
// stay identical. A profile without a "[status]" line gets one appended. A failure when the profile cannot
// be read or written or the lock could not be taken, and (writing nothing) when a text holds CR or LF.
IoStatus WriteStatus(const std::string& profilePath, const StatusUpdate& update);

// Status values as the GUI and the worker read them (missing keys: "" and 0).
struct RunStatus {
    std::string actual, last, suffix, type;
    int64_t quit = 0, progressmax = 0, progressact = 0, starttime = 0;
};
// Reads [status] under the profile's lock.
[[nodiscard]] std::optional<RunStatus> ReadStatus(const std::string& profilePath);

std::string BackupPath(const std::string& profilePath);  // profile + ".bak"
// Copies the profile to its backup, under the profile's lock.
IoStatus BackupProfile(const std::string& profilePath);
// Deletes the backup; true when none is left (also when there was none).
[[nodiscard]] bool DeleteBackup(const std::string& profilePath);
// Where a backup that protects nothing is set aside: profile + ".bak.old".
std::string SetAsideBackupPath(const std::string& profilePath);
// The bytes of a profile up to and including its "[status]" header line (all of it without one): what
// only a save changes, never a status write.
std::string ConfigurationPart(std::string_view bytes);

enum class BackupOutcome { None, Restored, SetAside, Failed };
// After a forced quit. Profiles are only ever replaced whole, so the profile holds everything written
// after the backup was taken (saves, progress, stop and reset requests): the backup is copied over it only
// when the profile is missing, empty or cut off before its "[status]" section (the restore message goes
// into the run log and the backup is deleted). Otherwise the backup is renamed to SetAsideBackupPath, with
// one run-log line. A backup that could not be handled stays, with a line in the run log (Failed).
[[nodiscard]] BackupOutcome RestoreAfterForcedQuit(const std::string& profilePath);

// Creates the built-in default profile when the file does not exist yet. True if it exists afterwards.
[[nodiscard]] bool CreateDefaultProfile(const std::string& profilePath);

}  // namespace sandock
