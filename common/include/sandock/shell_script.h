// The Researcher's scripts: a command text run as one shell script, its failure reported in a run log.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sandock/process.h"

namespace sandock {

// Runs a (possibly multi-line) command text as a "#!/bin/sh" script in the current directory and waits
// for it. The script file is private to this call (unique name "/tmp/ConsoleCommand.XXXXXX") and removed
// afterwards; it is handed to "/bin/sh" as an argument, so a "/tmp/" mounted noexec does not matter.
// True when the script could be started. A script that cannot be started or ends with a non-zero status
// gets one line in the run log of runLogProfile (on standard error when that is empty or cannot be
// written). `wait` waits for the script's end (for example while still answering a socket); without
// one the call simply waits.
[[nodiscard]] bool ShellCommand(std::string_view text, const std::string& runLogProfile,
                                const std::function<void(Child&)>& wait = nullptr);

}  // namespace sandock
