// SIGTERM and SIGINT (a service stop, a shutdown, Ctrl-C) as a stop request: the handler only notes the
// signal; the worker reads it where it reads quit and stops as for quit = 2 (VM stopped and reverted,
// nothing half-filed).
#pragma once

#include <string>

namespace sandock::worker {

// Installs the handlers for SIGTERM and SIGINT. Children get the default action back at exec. False
// (errno set) when one could not be installed.
[[nodiscard]] bool InstallStopSignals();
// The number of the first stop signal received, or 0.
int StopSignalReceived();
// "SIGTERM", "SIGINT" or "signal N".
std::string StopSignalName(int signal);

}  // namespace sandock::worker
