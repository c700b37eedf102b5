// The worker's command line: `sandock-cpr` profile [force].
#pragma once

#include <string>
#include <string_view>

#include "sandock/version.h"

namespace sandock::worker {

inline constexpr std::string_view kVersion = version::kVersion;
inline constexpr int kBuild = version::kWorkerBuild;

// The 13 lines printed when no profile is given, each followed by LF.
std::string UsageText();
// Exit status for a profile argument that names no profile (the others: sandock/exit_status.h).
inline constexpr int kExitNoProfile = 2;
// Why the profile argument cannot be run, or "" when it names a profile file inside profileDirectory.
std::string ProfileArgumentProblem(const std::string& profile, const std::string& profileDirectory);
// True when the argument holds "force" in any letter case, anywhere.
bool IsForceArgument(std::string_view arg);

}  // namespace sandock::worker
