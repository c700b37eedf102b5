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
// True when the argument holds "force" in any letter case, anywhere.
bool IsForceArgument(std::string_view arg);

}  // namespace sandock::worker
