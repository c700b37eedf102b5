// The fatal error report "sandock.error": a fatal signal writes six lines and ends the process with 0.
#pragma once

#include <string>
#include <vector>

namespace sandock {

// Installs the handler for SIGFPE, SIGSEGV, SIGBUS, SIGABRT, SIGTRAP, SIGSYS and SIGILL. The report is
// written to every path given, in order. Call first thing in main.
void InstallErrorReport(const std::vector<std::string>& reportPaths);

// The coarse position the report names: the module and line of the step the program is in.
void SetErrorStep(const char* module, int line);
#define SANDOCK_STEP() ::sandock::SetErrorStep(__FILE__, __LINE__)

}  // namespace sandock
