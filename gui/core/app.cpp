// The program's start-up, the body of its one event loop (change detection, dispatch) and quitting.
#include "sandock/gui/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "sandock/default_profile.h"
#include "sandock/gui/input_text.h"
#include "sandock/gui/preview.h"
#include "sandock/gui/vbox.h"
#include "sandock/gui/worker_probe.h"
#include "sandock/lockfile.h"
#include "sandock/online_check.h"
#include "sandock/process.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"

namespace sandock::gui {

namespace {

using C = ControlId;

// The one-line entries whose content change marks the profile as modified.
bool MarksModified(ControlId c) {
    switch (c) {
        case C::GenFtp:
        case C::GenVmInstance:
        case C::GenSampleName:
        case C::ResEvery:
        case C::MainSource:
        case C::GenStopTimeout:
        case C::GenRevertTimeout:
        case C::GenStartCmd:
        case C::GenStopCmd:
        case C::GenRevertCmd:
        case C::GenStartTimeout:
        case C::TypMatch:
        case C::TypNotMatch:
        case C::TypName:
        case C::TypDescription:
        case C::TypCpr:
        case C::TypCpp:
        case C::TypPlus:
        case C::TypOverride:
        case C::GenResults:
        case C::MainDescription:
            return true;
        default:
            return false;
    }
}

}  // namespace

Services Services::Real() {
    Services s;
    s.isWorkerRunning = [](const std::string& dir, const std::string& profile) {
        return IsWorkerRunning(dir, profile);
    };
    s.onlineCheck = [] { return OnlineCheck(); };
    s.startWorker = [](const std::vector<std::string>& argv) {
        if (access(argv[0].c_str(), X_OK) != 0) return false;
        SpawnOptions options;
        options.detach = true;
        options.nullStdout = true;
        return static_cast<bool>(Spawn(argv, options));
    };
    // Detected once per process: the client is slow to start and does not change under a running GUI.
    auto generation = std::make_shared<std::optional<int>>();
    s.virtualBoxGeneration = [generation] {
        if (!*generation) *generation = DetectVirtualBoxGeneration();
        return **generation;
    };
    s.listVirtualMachines = [] { return ListVirtualMachines(); };
    s.workerProgram = OwnDirectory() + "sandock-cpr";
    return s;
}

GuiApp::GuiApp(View& view, Prompter& prompter, Services services)
    : view_(view), prompter_(prompter), services_(std::move(services)) {
    state_.profileDirectory = ProfileDirectory();
}

GuiApp::~GuiApp() = default;

void GuiApp::Tell(const std::string& text) {
    prompter_.Ask("Sandock", text, Buttons::Ok);
}

void GuiApp::SetField(ControlId field, const std::string& text) {
    if (view_.Text(field) == text) return;
    view_.SetText(field, text);
    SetModified();
}

// ---------------------------------------------------------------------------------------------------
// Start-up and the loop

void GuiApp::Startup() {
    // Fixed control states of the start-up.
    view_.ListClear(C::GenVmSolution);
    view_.ListAppend(C::GenVmSolution, "Virtual Box");
    view_.ListSelect(C::GenVmSolution, 0);
    Rect vmList = Def(C::GenVmSolution).rect;
    vmList.h = kVmSolutionListHeight;
    view_.SetGeometry(C::GenVmSolution, vmList);
    view_.SetEnabled(C::TypDownload, false);
    view_.SetVisible(C::MainProgress, false);
    StartResizing();
    view_.SetEnabled(C::MainStop, false);
    view_.SetEnabled(C::MainActual, false);
    view_.SetEnabled(C::TypName, false);
    view_.SetEnabled(C::TypDescription, false);
    view_.SetEnabled(C::TypOverride, false);
    // The main window's minimum is its initial layout: any smaller and STOP and the log are cut off.
    view_.SetSizeBounds(WindowId::Main, Window(WindowId::Main).minW, Window(WindowId::Main).minH, 0, 0);
    view_.SetSizeBounds(WindowId::Config, 800, 540, 0, 0);

    // An unwritable profile directory is told once here; every later lock fails at once instead of
    // blocking the loop, and the profile is read without its lock.
    if (CheckProfileDirectory()) {
        const std::string settings = state_.profileDirectory + kGuiSettingsFile;
        if (FILE* f = std::fopen(settings.c_str(), "a")) std::fclose(f);
    }
    // Without the settings file the defaults apply; a directory problem was told above.
    (void)ReadSettings();

    // After a forced quit the backup (if any) is dealt with before the profile is shown, so the windows
    // show what is on disk; the restore logs its outcome itself.
    if (state_.profileDirectoryWritable && !WorkerRunning()) (void)RestoreAfterForcedQuit(ProfilePath());
    (void)LoadProfile();  // tells the user what failed
    ApplyTooltips();
    RefreshStatus();
    RefreshLogView();
    SetRunControls(WorkerRunning());
}

void GuiApp::HandleEvent(const Event& event) {
    // Change detection.
    if (Fingerprint() != state_.configFingerprint) state_.profileModified = true;
    if (event.kind == EventKind::Control && event.sub == ControlEvent::Changed &&
        MarksModified(event.control))
        state_.profileModified = true;
    if (state_.profileModified) SetModified();

    Dispatch(event);
    Resize(event);
}

void GuiApp::Dispatch(const Event& event) {
    switch (event.kind) {
        case EventKind::CloseWindow:
            if (event.window == WindowId::Main)
                QuitProcedure();
            else
                view_.ShowWindow(WindowId::Config, false);
            return;
        case EventKind::Timer:
            StatusRefresh();
            return;
        case EventKind::Control:
            ControlHandler(event);
            return;
        case EventKind::Menu:
            MenuHandler(event);
            StatusRefresh();
            return;
        case EventKind::Shortcut:
            Preview(ControlId::None);
            return;
        default:
            return;
    }
}

void GuiApp::ControlHandler(const Event& event) {
    const bool click = event.sub == ControlEvent::Clicked;
    switch (event.control) {
        case C::MainConfig:
            if (click) view_.ShowWindow(WindowId::Config, true);
            return;
        case C::CfgClose:
            if (click) view_.ShowWindow(WindowId::Config, false);
            return;
        case C::MainStart:
            if (click) StartWorker();
            return;
        case C::MainStop:
            if (click) StopRequest();
            return;
        case C::MainReset:
            if (click) ResetRequest();
            return;
        case C::MainSourceChooser:
            if (click) SourceChooser();
            return;
        case C::MainSource:
            if (event.sub == ControlEvent::FocusOut) CommitSampleSource();
            return;
        case C::GenResultsChooser:
        case C::GenFtpChooser:
            if (click) {
                const ControlId field = event.control == C::GenResultsChooser ? C::GenResults : C::GenFtp;
                const char* title = event.control == C::GenResultsChooser ? "Select results-directory"
                                                                          : "Select FTP-directory";
                std::string path = prompter_.ChooseFolder(title, view_.Text(field));
                if (!path.empty()) SetField(field, path);
            }
            return;
        case C::GenSampleName:
            if (event.sub == ControlEvent::Changed) FilterCharacters(view_, C::GenSampleName, "a-zA-Z0-9_");
            return;
        case C::CfgCheck:
            if (click) Check();
            return;
        case C::GenVmChooser:
            if (click) VmWizard();
            return;
        case C::ResBeforePreview:
        case C::ResWhilePreview:
        case C::ResAfterPreview:
        case C::ProBeforePreview:
        case C::ProAfterPreview:
        case C::TypScriptPreview:
            if (click) {
                if (auto editor = EditorOfPreviewButton(event.control)) Preview(*editor);
            }
            return;
        case C::TypList:
            SelectType(event);
            return;
        case C::TypFileTool:
            FileToolEvent();
            return;
        case C::TypAdd:
            if (click) AddType();
            return;
        case C::TypRemove:
            if (click) RemoveType();
            return;
        case C::TypName:
        case C::TypDescription:
        case C::TypOverride:
        case C::TypMatch:
        case C::TypNotMatch:
        case C::TypCpr:
        case C::TypCpp:
        case C::TypPlus:
        case C::TypScript:
        case C::TypSuffix:
            DetailEvent(event.control);
            return;
        default:
            return;
    }
}

void GuiApp::MenuHandler(const Event& event) {
    switch (event.menu) {
        case MenuId::New:
            MenuNew();
            break;
        case MenuId::Open:
            MenuOpen();
            break;
        case MenuId::Save:
            MenuSave();
            break;
        case MenuId::SaveAs:
            MenuSaveAs();
            break;
        case MenuId::Revert:
            MenuRevert();
            break;
        case MenuId::Quit:
            QuitProcedure();
            break;
        case MenuId::Tooltips:
            MenuTooltips();
            break;
        case MenuId::About:
            view_.ShowPicture(PictureMode::About);
            break;
        case MenuId::None:
            break;
    }
}

void GuiApp::QuitProcedure() {
    if (!SavePrompt()) return;
    if (!WorkerRunning()) {
        state_.quitRequested = true;
        return;
    }
    if (prompter_.Ask("Sandock",
                      "Analysis still running! If you close the GUI analysis will continue!\nQuit the GUI?",
                      Buttons::YesNoCancel) == Answer::Yes)
        state_.quitRequested = true;
}

}  // namespace sandock::gui
