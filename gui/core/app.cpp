// The program's start-up, the body of its one event loop (change detection, dispatch to the window
// controllers) and quitting.
#include "sandock/gui/app.h"

#include <cstdio>

#include "sandock/gui/profile_controls.h"
#include "sandock/profile_store.h"

namespace sandock::gui {

namespace {

using C = ControlId;

// A one-line entry whose content change marks the profile as modified: one that shows a profile key, or a
// field of the selected sample-type. Editors and check boxes are seen through the fingerprint.
bool MarksModified(ControlId c) {
    if (c <= C::None || c >= C::Count) return false;
    const ControlDef& def = Def(c);
    if (def.kind != Kind::Entry && def.kind != Kind::NumEntry) return false;
    if (def.parent == C::PageTypes) return true;
    for (const ProfileControl& shown : kProfileControls)
        if (shown.control == c) return true;
    return false;
}

}  // namespace

GuiApp::GuiApp(View& view, Prompter& prompter, Services services)
    : gui_(view, prompter, std::move(services)) {}

GuiApp::~GuiApp() = default;

// ---------------------------------------------------------------------------------------------------
// Start-up and the loop

void GuiApp::Startup() {
    // Fixed control states of the start-up.
    gui_.view.ListClear(C::GenVmSolution);
    gui_.view.ListAppend(C::GenVmSolution, "Virtual Box");
    gui_.view.ListSelect(C::GenVmSolution, 0);
    Rect vmList = Def(C::GenVmSolution).rect;
    vmList.h = kVmSolutionListHeight;
    gui_.view.SetGeometry(C::GenVmSolution, vmList);
    gui_.view.SetEnabled(C::TypDownload, false);
    gui_.view.SetVisible(C::MainProgress, false);
    StartResizing();
    gui_.view.SetEnabled(C::MainStop, false);
    gui_.view.SetEnabled(C::MainActual, false);
    gui_.view.SetEnabled(C::TypName, false);
    gui_.view.SetEnabled(C::TypDescription, false);
    gui_.view.SetEnabled(C::TypOverride, false);
    // The main window's minimum is its initial layout: any smaller and STOP and the log are cut off.
    gui_.view.SetSizeBounds(WindowId::Main, Window(WindowId::Main).minW, Window(WindowId::Main).minH, 0, 0);
    gui_.view.SetSizeBounds(WindowId::Config, 800, 540, 0, 0);

    // An unwritable profile directory is told once here; every later lock fails at once instead of
    // blocking the loop, and the profile is read without its lock.
    if (form_.CheckProfileDirectory()) {
        const std::string settings = gui_.state.profileDirectory + kGuiSettingsFile;
        if (FILE* f = std::fopen(settings.c_str(), "a")) std::fclose(f);
    }
    // Without the settings file the defaults apply; a directory problem was told above.
    (void)form_.ReadSettings();

    // After a forced quit the backup (if any) is dealt with before the profile is shown, so the windows
    // show what is on disk; the restore logs its outcome itself.
    if (gui_.state.profileDirectoryWritable && !gui_.WorkerRunning())
        (void)RestoreAfterForcedQuit(gui_.ProfilePath());
    (void)form_.LoadProfile();  // tells the user what failed
    form_.ApplyTooltips();
    form_.RefreshStatus();
    run_.RefreshLogView();
    run_.SetRunControls(gui_.WorkerRunning());
}

void GuiApp::HandleEvent(const Event& event) {
    // Change detection.
    if (gui_.Fingerprint() != gui_.state.configFingerprint) gui_.state.profileModified = true;
    if (event.kind == EventKind::Control && event.sub == ControlEvent::Changed &&
        MarksModified(event.control))
        gui_.state.profileModified = true;
    if (gui_.state.profileModified) gui_.SetModified();

    Dispatch(event);
    Resize(event);
}

void GuiApp::Dispatch(const Event& event) {
    switch (event.kind) {
        case EventKind::CloseWindow:
            if (event.window == WindowId::Main)
                QuitProcedure();
            else
                gui_.view.ShowWindow(WindowId::Config, false);
            return;
        case EventKind::Timer:
            run_.StatusRefresh();
            return;
        case EventKind::Control:
            ControlHandler(event);
            return;
        case EventKind::Menu:
            MenuHandler(event);
            run_.StatusRefresh();
            return;
        case EventKind::Shortcut:
            preview_.Show(ControlId::None);
            return;
        default:
            return;
    }
}

void GuiApp::ControlHandler(const Event& event) {
    const bool click = event.sub == ControlEvent::Clicked;
    // Showing and hiding the configuration window is the owner's; every other control belongs to one
    // window controller.
    switch (event.control) {
        case C::MainConfig:
            if (click) gui_.view.ShowWindow(WindowId::Config, true);
            return;
        case C::CfgClose:
            if (click) gui_.view.ShowWindow(WindowId::Config, false);
            return;
        default:
            break;
    }
    (void)(run_.HandleControl(event) || form_.HandleControl(event) || types_.HandleControl(event) ||
           check_.HandleControl(event) || wizard_.HandleControl(event) || preview_.HandleControl(event));
}

void GuiApp::MenuHandler(const Event& event) {
    if (form_.HandleMenu(event.menu)) return;
    switch (event.menu) {
        case MenuId::Quit:
            QuitProcedure();
            break;
        case MenuId::About:
            gui_.view.ShowPicture(PictureMode::About);
            break;
        default:
            break;
    }
}

void GuiApp::QuitProcedure() {
    if (!form_.SavePrompt()) return;
    if (!gui_.WorkerRunning()) {
        gui_.state.quitRequested = true;
        return;
    }
    if (gui_.prompter.Ask(
            "Sandock", "Analysis still running! If you close the GUI analysis will continue!\nQuit the GUI?",
            Buttons::YesNoCancel) == Answer::Yes)
        gui_.state.quitRequested = true;
}

}  // namespace sandock::gui
