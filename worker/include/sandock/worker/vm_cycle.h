// The VM cycle of an analysis: starting the Proband until it signals its start, and the one sequence
// that stops the VM, runs the kill workaround and reverts the VM, used by every path that needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sandock/worker/capture.h"
#include "sandock/worker/instance.h"
#include "sandock/worker/pass_settings.h"
#include "sandock/worker/vm.h"
#include "sandock/worker/worker_log.h"

namespace sandock::worker {

// What a VM command that cannot be started does to the stop-and-revert sequence.
enum class VmFailure {
    Abort,  // "... Aborting.": the sequence ends there
    GoOn,   // "... Going on."
    Quiet,  // no line of its own; the sequence goes on
};

// One way of stopping and reverting the VM.
struct VmReset {
    const char* stopLine = nullptr;    // logged before the stop, when given
    const char* revertLine = nullptr;  // logged before the revert, when given
    LimitRule rule = LimitRule::Reached;
    VmFailure onFailure = VmFailure::Abort;
    bool discardCapture = false;  // nothing the host captured is kept
    bool killWorkaround = true;   // the first kill workaround once the VM is stopped
};

enum class ProbandStart {
    Started,        // the start marker arrived
    Failed,         // a VM command could not be started (logged)
    Emergency,      // quit = 2 while waiting
    StopRequested,  // quit = 1 while the Proband never signalled its start (VM stopped and reverted)
};

class VmCycle {
  public:
    // The settings are read at each call: a pass replaces them.
    VmCycle(InstancePort& port, WorkerLog& log, const PassSettings& settings);

    // Starts the VM and waits for the start marker, restarting the Proband as often as needed.
    // readQuit gives the stop request.
    ProbandStart StartAndAwaitProband(const std::string& startMarker,
                                      const std::function<int64_t()>& readQuit);
    // Stops the VM, runs the kill workaround and whileStopped, then reverts the VM. False when a command
    // could not be started under VmFailure::Abort.
    bool StopAndRevert(const VmReset& how, const std::function<void()>& whileStopped = {});
    // The kill workaround of phase 1 (after the stop) or 2 (after the filing).
    void KillWorkaround(int phase);
    // At the first pass after a run that ended uncleanly: stop and revert the VM before any analysis.
    void ResetAfterUncleanEnd();
    // Whether a stop or revert had to be forced since the last ClearForced.
    bool forced() const { return forced_; }
    void ClearForced() { forced_ = false; }
    HostCapture& capture() { return capture_; }

  private:
    // Runs a watched VM command; false when it could not be started (failMessage logged, if any).
    bool WatchedLogged(const VmCommand& command, int64_t limit, LimitRule rule, const char* failMessage);

    InstancePort& port_;
    WorkerLog& log_;
    const PassSettings& s_;
    bool forced_ = false;  // the guest may still run while the worker files
    HostCapture capture_;
};

}  // namespace sandock::worker
