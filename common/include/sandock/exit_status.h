// The exit statuses of the programs that run unattended (sandock-cpr, sandock-collect), as systemd and
// monitoring read them. A restart cannot help after kRefusedByQueue or kConfiguration (the units name
// them in RestartPreventExitStatus=); the table is in docs/operations.md. The values are those of
// sysexits.h, which service managers and monitoring know.
#pragma once

namespace sandock::exit_status {

inline constexpr int kWrongUsage = 2;       // no such profile, a missing argument or folder
inline constexpr int kAlreadyRunning = 75;  // another worker runs this profile (or its instance port)
inline constexpr int kRefusedByQueue = 77;  // the queue's database refused: password, role, rights, no queue
inline constexpr int kConfiguration = 78;   // the settings cannot be used (a start check failed)

}  // namespace sandock::exit_status
