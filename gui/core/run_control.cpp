// Analysis control: the status refresh, the log view, START, STOP, RESET and the sample-source chooser.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "sandock/default_profile.h"
#include "sandock/gui/app.h"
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

void GuiApp::Log(const std::string& message) {
    // The run log lives beside the profile; in a directory that cannot take its lock, writing would only
    // wait for the lock module's give-up time.
    if (LockImpossible(ProfilePath()).empty() && WriteRunLog(ProfilePath(), message)) return;
    std::fprintf(stderr, "sandock-gui: couldn't write the run log of '%s': %s\n", ProfilePath().c_str(),
                 message.c_str());
}

bool GuiApp::WorkerRunning() {
    return services_.isWorkerRunning &&
           services_.isWorkerRunning(state_.profileDirectory, state_.currentProfile);
}

// ---------------------------------------------------------------------------------------------------
// Analysis control

bool GuiApp::WriteQuitRequest(const StatusUpdate& update) {
    const std::string cause = WriteImpossible(ProfilePath());
    if (cause.empty() && WriteStatus(ProfilePath(), update)) return true;
    Tell("Couldn't stop the analysis: the status of '" + ProfilePath() + "' could not be written" +
         (cause.empty() ? std::string("!") : " (" + cause + ")!"));
    return false;
}

bool GuiApp::OnlineCheckWithWaitWindow() {
    if (!services_.onlineCheck) return false;
    // The check may wait for a silent host for a long time; it runs beside the loop, which keeps the
    // windows painted behind the wait window.
    std::atomic<bool> done{false};
    bool online = false;
    std::thread check([&] {
        online = services_.onlineCheck();
        done = true;
    });
    wait_.Start(std::string(kOnlineCheckWaitText), 0, static_cast<int>(WindowId::Main));
    while (!done) {
        wait_.Update(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    check.join();
    wait_.Close();
    return online;
}

void GuiApp::StatusRefresh() {
    RefreshStatus();
    RefreshLogView();
    SetRunControls(WorkerRunning());
}

void GuiApp::DrawProgress(double max, double act) {
    view_.PaintStrip(
        ComputeStrip(max, act, view_.InnerSize(WindowId::Main).w, view_.Geometry(C::MainProgress).h));
}

void GuiApp::RefreshLogView() {
    const std::string log = RunLogPath(ProfilePath());
    // A busy log is read at the next refresh; in a directory that cannot take the lock (nobody can append
    // there either) it is read without it.
    auto lock = LockFor(RunLogLockName(ProfilePath()), 100);
    if (!lock && LockImpossible(RunLogLockName(ProfilePath())).empty()) return;
    const bool full = state_.logReadOffset == 0;
    // Only the rows the view keeps are read: a long log shows as quickly as a short one.
    LogChunk chunk = ReadLogFrom(log, state_.logReadOffset, kLogRowLimit);
    lock.reset();
    if (!chunk.ok) return;
    const bool reload = full || chunk.restarted || chunk.skipped;
    if (reload) {
        view_.SetVisible(C::MainLog, false);
        view_.ListClear(C::MainLog);
    }
    for (const std::string& line : chunk.lines) {
        view_.ListAppend(C::MainLog, line);
        if (static_cast<size_t>(view_.ListCount(C::MainLog)) > kLogRowLimit) view_.ListRemove(C::MainLog, 0);
    }
    if (!chunk.lines.empty()) view_.ListShowRow(C::MainLog, view_.ListCount(C::MainLog) - 1);
    if (reload) view_.SetVisible(C::MainLog, true);
    state_.logReadOffset = chunk.newOffset;
}

void GuiApp::SetRunControls(bool running) {
    for (ControlId c : {C::MainSource, C::MainSourceChooser, C::MainPersistence, C::MainOverride,
                        C::MainAutoReset, C::MainDescription, C::MainStart, C::MainReset})
        view_.SetEnabled(c, !running);
    view_.SetEnabled(C::MainStop, running);
}

void GuiApp::StartWorker() {
    CommitSampleSource();
    if (!SavePrompt()) return;
    view_.PumpEvents();
    if (OnlineCheckWithWaitWindow()) {
        std::string answer = prompter_.Input("Sandock",
                                             "It seems that Sandock is connected to the Internet.\nThis "
                                             "implicates that malware could eventually "
                                             "compromize the public.\nIf you still want to start analyzing "
                                             "please enter the string 'yes' and click "
                                             "OK.\nOtherwise leave the default and click OK.",
                                             "no");
        if (ReplaceAll(ToLowerAscii(answer), "'", "") != "yes") return;
    }
    // The profile name travels as one argument: names may hold blanks, "*" and double quotes.
    const std::vector<std::string> argv{services_.workerProgram, state_.currentProfile, "force"};
    if (!services_.startWorker || !services_.startWorker(argv))
        Log("Couldn't run sandock-cpr - execute-flag set?");
}

void GuiApp::StopRequest() {
    switch (prompter_.Ask("Sandock", "Do you want to wait until the actual sample is ready?",
                          Buttons::YesNoCancel)) {
        case Answer::Yes: {
            StatusUpdate u;
            u.quit = 1;
            if (!WriteQuitRequest(u)) return;
            Log("Analysis stopped (pending)");
            view_.SetEnabled(C::MainStop, false);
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

void GuiApp::ResetRequest() {
    if (prompter_.Ask("SANDOCK", "Do you really want to reset all progress?", Buttons::YesNo) != Answer::Yes)
        return;
    if (ResetRun()) Log("Analysis resetted");
    RefreshStatus();
}

void GuiApp::SourceChooser() {
    const std::string choice =
        prompter_.List("Sandock", "Select the type of the source ...", "Sourcetype", "400",
                       "Select a file ...\nSelect a directory ...", WindowId::Main);
    std::string path;
    if (choice.find("file") != std::string::npos)
        path = prompter_.ChooseFile("Select samplesource", view_.Text(C::MainSource));
    else if (choice.find("directory") != std::string::npos)
        path = prompter_.ChooseFolder("Select samplesource", view_.Text(C::MainSource));
    if (path.empty()) return;
    SetField(C::MainSource, path);
    CommitSampleSource();  // a chosen source is a deliberate one
}

}  // namespace sandock::gui
