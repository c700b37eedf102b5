/*
 * Drives the VM through one analysis: start, waiting for the guest's start marker, then stop and
 * revert, each with a timeout from the pass settings. Every VM command goes through RunWatched or
 * RunVmCommand with the instance port's sleep and wait, and its failure text is logged.
 * StopAndRevert serves the restart after a missed start marker, the reset after an unclean end,
 * and the reset parameters callers pass in. forced_ records that some command had to be killed.
 * capture_ logs through the worker log and sleeps through the port.
 */
#include "sandock/worker/vm_cycle.h"

#include "sandock/error_report.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

namespace {

constexpr int kPollMs = 1000;
// After this many starts of one analysis without a start marker the log says to try the VM commands by hand.
constexpr int kStartsBeforeHint = 3;
// The position of each name matches the column of the per-phase killall flags.
const char* const kKillNames[3] = {"VirtualBox", "VBoxXPCOMIPCD", "VBoxSVC"};

// Quiet yields no line, so WatchedLogged logs nothing extra when a command cannot start.
const char* FailureLine(bool stop, VmFailure onFailure) {
    switch (onFailure) {
        case VmFailure::Abort:
            return stop ? "VM-Stop unsuccessful - check command! ... Aborting."
                        : "VM-Revert unsuccessful - check command! ... Aborting.";
        case VmFailure::GoOn:
            return stop ? "VM-Stop unsuccessful - check command! ... Going on."
                        : "VM-Revert unsuccessful - check command! ... Going on.";
        case VmFailure::Quiet:
            break;
    }
    return nullptr;
}

}  // namespace

VmCycle::VmCycle(InstancePort& port, WorkerLog& log, const PassSettings& settings)
    : port_(port),
      log_(log),
      s_(settings),
      capture_([this](const std::string& m) { log_.Log(m); }, [this](int ms) { port_.Sleep(ms); }) {}

// Returns false only when the command could not be started. A command that ended with an error, or
// was killed (which sets forced_), still counts as run.
bool VmCycle::WatchedLogged(const VmCommand& command, int64_t limit, LimitRule rule,
                            const char* failMessage) {
    std::string failure;
    WatchResult r = RunWatched(port_, command, static_cast<long>(limit), rule, &failure);
    if (!failure.empty()) log_.Log(failure);
    if (r == WatchResult::NotStarted) {
        if (failMessage) log_.Log(failMessage);
        return false;
    }
    if (r == WatchResult::Killed) {
        log_.Log("    Force needed!");
        forced_ = true;
    }
    return true;
}

void VmCycle::KillWorkaround(int phase) {
    for (int i = 0; i < 3; ++i) {
        // phase counts from 1; a zero flag skips that process name.
        if (s_.killall[phase - 1][i] == 0) continue;
        if (!RunToEnd(port_, "killall", {"-9", kKillNames[i]}, true)) {
            log_.ReportMissingTool("killall", "killall could not be started! ... Kill workaround skipped.");
        }
    }
}

// Runs stop, optional capture discard, kill workaround, the caller's callback while the VM is
// down, then revert. Only with Abort does a stop command that will not start end the sequence
// before revert, and only then is false returned; every other mode returns true.
bool VmCycle::StopAndRevert(const VmReset& how, const std::function<void()>& whileStopped) {
    SANDOCK_STEP();
    const bool abort = how.onFailure == VmFailure::Abort;
    if (how.stopLine) log_.Log(how.stopLine);
    if (!WatchedLogged(s_.stop, s_.timeoutStop, how.rule, FailureLine(true, how.onFailure)) && abort)
        return false;
    if (how.discardCapture) capture_.Discard();
    if (how.killWorkaround) KillWorkaround(1);
    if (whileStopped) whileStopped();
    if (how.revertLine) log_.Log(how.revertLine);
    return WatchedLogged(s_.revert, s_.timeoutRevert, how.rule, FailureLine(false, how.onFailure)) || !abort;
}

ProbandStart VmCycle::StartAndAwaitProband(const std::string& startMarker,
                                           const std::function<int64_t()>& readQuit) {
    // There is no cap on restarts: the loop leaves only on the start marker, an emergency quit, a
    // failed command, or a stop request.
    for (int starts = 1;; ++starts) {
        SANDOCK_STEP();
        log_.Log("    Starting VM");
        if (!s_.captureInterface.empty())
            capture_.Start(s_.captureInterface, CaptureFolder(s_.resultsDirectory, s_.instancePort));
        std::string failure;
        if (!RunVmCommand(port_, s_.start, &failure)) {
            log_.Log("VM-Start unsuccessful - check command! ... Aborting.");
            return ProbandStart::Failed;
        }
        if (!failure.empty()) log_.Log(failure);
        log_.Log("    Waiting for Proband to execute sample");
        // Quit 2 is checked before the marker, so an emergency wins even if the guest has
        // signalled. The wait ends after timeoutStart + 1 polls, e.g. 61 seconds for a timeout of
        // 60.
        for (int64_t count = 0;;) {
            port_.Sleep(kPollMs);
            ++count;
            if (readQuit() == 2) return ProbandStart::Emergency;
            if (MarkerPresent(startMarker)) return ProbandStart::Started;
            if (count > s_.timeoutStart) break;
        }
        SANDOCK_STEP();
        // The hint is logged only at the third start, not repeated later.
        if (starts == kStartsBeforeHint)
            log_.Log("    The Proband has not signalled its start after " + std::to_string(starts) +
                     " starts: run the VM commands (start, stop, revert) by hand as this user and check that "
                     "the agent is armed in the snapshot");
        // A stop after the current sample must also end a run whose guest never arms.
        const bool stopAfter = readQuit() == 1;
        // The next start captures afresh.
        if (!StopAndRevert({"    Re-Stopping VM", "    Re-Reverting VM", LimitRule::Exceeded,
                            VmFailure::Abort, true, true}))
            return ProbandStart::Failed;
        if (stopAfter) {
            log_.Log(
                "    Stop requested while the Proband has not started: VM stopped and reverted, sample "
                "left for the next run");
            // The sample is not analysed; the caller leaves it for the next run.
            return ProbandStart::StopRequested;
        }
    }
}

// GoOn makes StopAndRevert return true whatever happens, so its result carries nothing and is
// dropped.
void VmCycle::ResetAfterUncleanEnd() {
    SANDOCK_STEP();
    // The guest of the killed run may still run the old sample and upload late results: stop and revert it
    // before anything of this run reaches the exchange directory.
    log_.Log("The last run did not end cleanly: stopping and reverting the VM before the first analysis");
    (void)StopAndRevert({nullptr, nullptr, LimitRule::Reached, VmFailure::GoOn, false, true});
}

}  // namespace sandock::worker
