// Analysis control: the status refresh, the log view, START, STOP, RESET and the sample-source chooser.
#include "sandock/gui/run_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "sandock/default_profile.h"
#include "sandock/gui/file_locks.h"
#include "sandock/gui/progress_strip.h"
#include "sandock/gui/run_log_reader.h"
#include "sandock/gui/worker_probe.h"
#include "sandock/lockfile.h"
#include "sandock/online_check.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "sandock/text.h"

namespace sandock::gui {

namespace {

using C = ControlId;

}  // namespace

// Returns true for each of its controls whatever the sub-event, so other handlers never see them.
// Only a click starts an action, and the source field commits only when it loses focus.
bool RunControl::HandleControl(const Event& event) {
    const bool click = event.sub == ControlEvent::Clicked;
    switch (event.control) {
        case C::MainStart:
            if (click) StartWorker();
            return true;
        case C::MainStop:
            if (click) StopRequest();
            return true;
        case C::MainReset:
            if (click) ResetRequest();
            return true;
        case C::MainSourceChooser:
            if (click) SourceChooser();
            return true;
        case C::MainSource:
            if (event.sub == ControlEvent::FocusOut) form_.CommitSampleSource();
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Analysis control

bool RunControl::WriteQuitRequest(const StatusUpdate& update) {
    // A known cause of failure is added to the message; a failing WriteStatus on its own gives the
    // plain message.
    const std::string cause = WriteImpossible(gui_.ProfilePath());
    if (cause.empty() && WriteStatus(gui_.ProfilePath(), update)) return true;
    gui_.Tell("Couldn't stop the analysis: the status of '" + gui_.ProfilePath() + "' could not be written" +
              (cause.empty() ? std::string("!") : " (" + cause + ")!"));
    return false;
}

bool RunControl::OnlineCheckWithWaitWindow() {
    // Without a check service the Internet warning is skipped and the start goes ahead.
    if (!gui_.services.onlineCheck) return false;
    // The check may wait for a silent host for a long time; it runs beside the loop, which keeps the
    // windows painted behind the wait window.
    std::atomic<bool> done{false};
    bool online = false;
    // The thread writes online before it sets done, and online is returned only after join, so the
    // result is complete when read.
    std::thread check([&] {
        online = gui_.services.onlineCheck();
        done = true;
    });
    // A delay of 0 opens the wait window on the first Update.
    gui_.wait.Start(std::string(kOnlineCheckWaitText), 0, static_cast<int>(WindowId::Main));
    // Polls every 20 ms; each pass pumps events so the windows stay painted.
    while (!done) {
        gui_.wait.Update(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    check.join();
    gui_.wait.Close();
    return online;
}

void RunControl::StatusRefresh() {
    form_.RefreshStatus();
    RefreshLogView();
    SetRunControls(gui_.WorkerRunning());
}

void RunControl::RefreshLogView() {
    const std::string log = RunLogPath(gui_.ProfilePath());
    // A busy log is read at the next refresh; in a directory that cannot take the lock (nobody can append
    // there either) it is read without it.
    auto lock = LockFor(RunLogLockName(gui_.ProfilePath()), 100);
    // Returns without reading when the log lock is busy but could be taken. logReadOffset stays
    // unchanged, so the next refresh reads the same rows.
    if (!lock && LockImpossible(RunLogLockName(gui_.ProfilePath())).empty()) return;
    // An offset of 0, which SwitchProfile and ReadSettings set, means a full reload.
    const bool full = gui_.state.logReadOffset == 0;
    // Only the rows the view keeps are read: a long log shows as quickly as a short one.
    LogChunk chunk = ReadLogFrom(log, gui_.state.logReadOffset, kLogRowLimit);
    // The lock is released before the view is touched, so the list updates do not hold it.
    lock.reset();
    // On a failed read the offset is kept, and the next refresh tries again.
    if (!chunk.ok) return;
    // A restarted or partly skipped log cannot be appended to what the view shows. The list is
    // cleared instead, and kept hidden while it refills.
    const bool reload = full || chunk.restarted || chunk.skipped;
    if (reload) {
        gui_.view.SetVisible(C::MainLog, false);
        gui_.view.ListClear(C::MainLog);
    }
    for (const std::string& line : chunk.lines) {
        gui_.view.ListAppend(C::MainLog, line);
        // Drops the oldest row once the list passes kLogRowLimit, so only the newest rows are
        // kept.
        if (static_cast<size_t>(gui_.view.ListCount(C::MainLog)) > kLogRowLimit)
            gui_.view.ListRemove(C::MainLog, 0);
    }
    if (!chunk.lines.empty()) gui_.view.ListShowRow(C::MainLog, gui_.view.ListCount(C::MainLog) - 1);
    if (reload) gui_.view.SetVisible(C::MainLog, true);
    gui_.state.logReadOffset = chunk.newOffset;
}

// While the worker runs, every input and START and RESET are disabled and only STOP is enabled;
// otherwise it is the reverse.
void RunControl::SetRunControls(bool running) {
    for (ControlId c : {C::MainSource, C::MainSourceChooser, C::MainPersistence, C::MainOverride,
                        C::MainAutoReset, C::MainDescription, C::MainStart, C::MainReset})
        gui_.view.SetEnabled(c, !running);
    gui_.view.SetEnabled(C::MainStop, running);
}

void RunControl::StartWorker() {
    form_.CommitSampleSource();
    if (!form_.SavePrompt()) return;
    // Lets the closed save question repaint before the online check starts.
    gui_.view.PumpEvents();
    if (OnlineCheckWithWaitWindow()) {
        std::string answer =
            gui_.prompter.Input("Sandock",
                                "It seems that Sandock is connected to the Internet.\nThis "
                                "implicates that malware could eventually "
                                "compromize the public.\nIf you still want to start analyzing "
                                "please enter the string 'yes' and click "
                                "OK.\nOtherwise leave the default and click OK.",
                                "no");
        // Case and single quotes are ignored, so "'YES'" counts as yes. Anything else, the default
        // "no" included, ends the start.
        if (ReplaceAll(ToLowerAscii(answer), "'", "") != "yes") return;
    }
    // The profile name travels as one argument: names may hold blanks, "*" and double quotes.
    const std::vector<std::string> argv{gui_.services.workerProgram, gui_.state.currentProfile, "force"};
    // A missing start service is logged the same way as a failed start.
    if (!gui_.services.startWorker || !gui_.services.startWorker(argv))
        gui_.Log("Couldn't run sandock-cpr - execute-flag set?");
}

// Yes (wait for the actual sample) writes quit 1 and disables STOP until a status refresh enables
// it again. No writes quit 2, and Cancel writes nothing.
void RunControl::StopRequest() {
    switch (gui_.prompter.Ask("Sandock", "Do you want to wait until the actual sample is ready?",
                              Buttons::YesNoCancel)) {
        case Answer::Yes: {
            StatusUpdate u;
            u.quit = 1;
            if (!WriteQuitRequest(u)) return;
            gui_.Log("Analysis stopped (pending)");
            gui_.view.SetEnabled(C::MainStop, false);
            break;
        }
        case Answer::No: {
            StatusUpdate u;
            u.quit = 2;
            (void)WriteQuitRequest(u);  // tells the user on failure
            break;
        }
        default:
            break;
    }
}

void RunControl::ResetRequest() {
    if (gui_.prompter.Ask("SANDOCK", "Do you really want to reset all progress?", Buttons::YesNo) !=
        Answer::Yes)
        return;
    // The status is refreshed whether or not the reset succeeded.
    if (form_.ResetRun()) gui_.Log("Analysis resetted");
    form_.RefreshStatus();
}

void RunControl::SourceChooser() {
    const std::string choice =
        gui_.prompter.List("Sandock", "Select the type of the source ...", "Sourcetype", "400",
                           "Select a file ...\nSelect a directory ...", WindowId::Main);
    std::string path;
    if (choice.find("file") != std::string::npos)
        path = gui_.prompter.ChooseFile("Select samplesource", gui_.view.Text(C::MainSource));
    else if (choice.find("directory") != std::string::npos)
        path = gui_.prompter.ChooseFolder("Select samplesource", gui_.view.Text(C::MainSource));
    // A cancelled or unrecognised choice leaves path empty, and nothing changes.
    if (path.empty()) return;
    gui_.SetField(C::MainSource, path);
    form_.CommitSampleSource();  // a chosen source is a deliberate one
}

}  // namespace sandock::gui
