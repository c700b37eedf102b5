// Temporary files of our own naming that a process killed with SIGKILL leaves behind, and their removal
// at the next start.
#pragma once

#include <string>

namespace sandock {

// A temporary file still in use is younger than this (they live for one rewrite or one script).
inline constexpr int kStaleTempSeconds = 60;

// Removes what our own programs name as temporary and this user owns, when older than
// kStaleTempSeconds: in profileDir the rewrite files ".NAME.XXXXXX" and the lock scratch directories
// ".lockfilemod_NAME.XXXXXX"; in scriptDir the script files "ConsoleCommand.XXXXXX". Returns how many
// were removed.
int RemoveStaleTempFiles(const std::string& profileDir, const std::string& scriptDir = "/tmp/");

// The worker's start: sweeps the profile's directory (and, for a symlinked profile, its target's
// directory) and "/tmp/".
void SweepTempFilesAtStart(const std::string& profilePath);

}  // namespace sandock
