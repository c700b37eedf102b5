/*
 * Runs the GUI's logic for both windows through the View and Prompter seams. Startup reads the
 * settings file, which names the current profile and the tooltip flag, and loads that profile into
 * the controls. HandleEvent then takes each event: it detects changes, routes the event through
 * Dispatch to the control and menu handlers or to the hooks, and finally watches the sample
 * source. The profile file is read under a ScopedLock either in full, filling every control, or
 * only its [status] group for progress and the log. SaveProfile rebuilds the whole file from the
 * controls and state_, carrying the worker's [status] keys over unchanged. Worker and VirtualBox
 * access comes in through Services, so tests can swap them.
 */
#include "app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "form.h"
#include "sandock/default_profile.h"
#include "sandock/lockfile.h"
#include "sandock/online_check.h"
#include "sandock/process.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "vbox.h"
#include "worker_probe.h"

namespace sandock::gui {

namespace {

using C = ControlId;

// Default VM commands; each holds the %vmid% token and is used when the profile lacks the matching
// command key. The revert command has two forms, chosen by the VirtualBox client generation.
constexpr const char* kStartVm = "VBoxManage startvm %vmid%";
constexpr const char* kStopVm = "VBoxManage controlvm %vmid% poweroff";
constexpr const char* kRevertVmOld = "VBoxManage snapshot %vmid% discardcurrent -state";
constexpr const char* kRevertVmNew = "VBoxManage snapshot %vmid% restorecurrent";

// True only for an existing regular file; a directory, or a path that stat cannot read, gives
// false.
bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The one-line entries whose content change marks the profile as modified.
bool MarksModified(ControlId c) {
    // Only one-line entries are listed here; the multi-line editors, check boxes and the VM
    // solution list are caught instead by comparing Fingerprint against the stored one.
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

// Booleans are stored as "1"/"0" and read back through ReadNumber(...) != 0.
std::string Flag(bool on) {
    return on ? "1" : "0";
}

// Writes "key = value" plus a line feed with no escaping, so callers pass values already flattened
// by OneLine or encoded by EncodeEqu.
void AppendKey(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

}  // namespace

// Wires the real implementations into Services. GuiApp checks each function member before calling
// it, so a test Services may leave any of them empty.
Services Services::Real() {
    Services s;
    s.isWorkerRunning = [](const std::string& dir, const std::string& profile) {
        return IsWorkerRunning(dir, profile);
    };
    s.onlineCheck = [] { return OnlineCheck(); };
    s.startWorker = [](const std::vector<std::string>& argv) {
        // A missing or non-executable worker program fails here without spawning, and StartWorker
        // then logs its "execute-flag" message.
        if (access(argv[0].c_str(), X_OK) != 0) return false;
        SpawnOptions options;
        options.detach = true;
        options.nullStdout = true;
        // Success means only that Spawn produced a process; the worker's own exit status is not
        // awaited.
        return Spawn(argv, options).has_value();
    };
    s.virtualBoxGeneration = [] { return VirtualBoxGeneration(); };
    // OwnDirectory ends in "/", so the worker program is looked up next to the GUI executable.
    s.workerProgram = OwnDirectory() + "sandock-cpr";
    return s;
}

GuiApp::GuiApp(View& view, Prompter& prompter, Services services, Hooks hooks)
    : view_(view), prompter_(prompter), services_(std::move(services)), hooks_(std::move(hooks)) {
    // Fixed once at construction; every profile, settings and log path is built from it.
    state_.profileDirectory = ProfileDirectory();
}

// Appends to the current profile's run log; RefreshLogView shows the line on the next refresh.
void GuiApp::Log(const std::string& message) {
    WriteRunLog(ProfilePath(), message);
}

// Gives false when no service was injected, so the run controls stay enabled in tests without one.
bool GuiApp::WorkerRunning() {
    return services_.isWorkerRunning &&
           services_.isWorkerRunning(state_.profileDirectory, state_.currentProfile);
}

// ---------------------------------------------------------------------------------------------------
// Start-up and the loop

void GuiApp::Startup() {
    // Fixed control states of the start-up.
    view_.ListClear(C::GenVmSolution);
    // The VM solution list always holds this single entry, selected. Its height comes from
    // kVmSolutionListHeight rather than the layout table's rectangle.
    view_.ListAppend(C::GenVmSolution, "Virtual Box");
    view_.ListSelect(C::GenVmSolution, 0);
    Rect vmList = Def(C::GenVmSolution).rect;
    vmList.h = kVmSolutionListHeight;
    view_.SetGeometry(C::GenVmSolution, vmList);
    view_.SetEnabled(C::TypDownload, false);
    view_.SetVisible(C::MainProgress, false);
    // The startup hook runs between the two groups of fixed states, so the disables that follow
    // override anything the hook sets on those controls.
    if (hooks_.startup) hooks_.startup(*this);
    view_.SetEnabled(C::MainStop, false);
    view_.SetEnabled(C::MainActual, false);
    view_.SetEnabled(C::TypName, false);
    view_.SetEnabled(C::TypDescription, false);
    view_.SetEnabled(C::TypOverride, false);
    // A maximum of 0 means no maximum, so only minimum sizes are imposed.
    view_.SetSizeBounds(WindowId::Main, 790, 260, 0, 0);
    view_.SetSizeBounds(WindowId::Config, 800, 540, 0, 0);

    EnsureProfileDirectory();
    const std::string settings = state_.profileDirectory + kGuiSettingsFile;
    // Opening in append mode creates an empty settings file when none exists, without truncating
    // an existing one, so ReadSettings always finds a file.
    if (FILE* f = std::fopen(settings.c_str(), "a")) std::fclose(f);
    ReadSettings();

    // The full load comes first so the controls hold the profile before the tooltips are applied.
    LoadProfile(true);
    ApplyTooltips();
    // Runs only when no worker holds the current profile; a running worker still owns its status.
    if (!WorkerRunning()) RestoreAfterForcedQuit(ProfilePath());
    // The partial load re-reads [status] after the restore, so progress and the actual-sample text
    // reflect it.
    LoadProfile(false);
    RefreshLogView();
    SetRunControls(WorkerRunning());
}

void GuiApp::HandleEvent(const Event& event) {
    // Change detection.
    if (Fingerprint() != state_.configFingerprint) state_.profileModified = true;
    if (event.kind == EventKind::Control && event.sub == ControlEvent::Changed &&
        MarksModified(event.control))
        state_.profileModified = true;
    if (state_.profileModified) {
        const std::string title = view_.Title(WindowId::Main);
        // The "*]" check keeps the star from being doubled; for example "Sandock v [lab.pref]"
        // becomes "Sandock v [lab.pref*]" once and then stays.
        if (title.find("*]") == std::string::npos)
            view_.SetTitle(WindowId::Main, ReplaceAll(title, "]", "*]"));
    }

    Dispatch(event);
    // Runs after every event, so a sample source changed by typing, by the chooser or by a hook is
    // noticed whichever handler changed it.
    SampleSourceWatch();
    if (hooks_.afterEvent) hooks_.afterEvent(*this, event);
}

void GuiApp::Dispatch(const Event& event) {
    switch (event.kind) {
        case EventKind::CloseWindow:
            // Closing the main window goes through the quit procedure, which may refuse; closing
            // the configuration window only hides it.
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
            // A menu command can switch or reload the profile, so status, log and run controls are
            // refreshed at once rather than at the next timer tick.
            StatusRefresh();
            return;
        case EventKind::Shortcut:
            if (hooks_.dispatch) hooks_.dispatch(*this, event);
            return;
        // Window and None events do nothing here; the afterEvent hook still sees them.
        default:
            return;
    }
}

void GuiApp::ControlHandler(const Event& event) {
    // Every case below acts only on Clicked; changed, focus and row sub-events of these controls
    // are ignored, except for the sample name.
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
        case C::GenResultsChooser:
        case C::GenFtpChooser:
            if (click) {
                // The two choosers differ only in their target field and title. A cancelled folder
                // dialog returns "", which leaves the field unchanged.
                const ControlId field = event.control == C::GenResultsChooser ? C::GenResults : C::GenFtp;
                const char* title = event.control == C::GenResultsChooser ? "Select results-directory"
                                                                          : "Select FTP-directory";
                std::string path = prompter_.ChooseFolder(title, view_.Text(field));
                if (!path.empty()) view_.SetText(field, path);
            }
            return;
        case C::GenSampleName:
            // Strips every character outside letters, digits and underscore each time the sample
            // name changes.
            if (event.sub == ControlEvent::Changed) FilterCharacters(view_, C::GenSampleName, "a-zA-Z0-9_");
            return;
        default:
            if (hooks_.dispatch) hooks_.dispatch(*this, event);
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
            // The argument 1 is the value of PictureMode::About.
            if (hooks_.pictureWindow) hooks_.pictureWindow(*this, 1);
            break;
        case MenuId::None:
            break;
    }
}

void GuiApp::QuitProcedure() {
    // A Cancel in the save prompt aborts quitting entirely.
    if (!SavePrompt()) return;
    if (!WorkerRunning()) {
        state_.quitRequested = true;
        return;
    }
    // With a worker running, only Yes quits; No and Cancel keep the GUI open.
    if (prompter_.Ask("Sandock",
                      "Analysis still running! If you close the GUI analysis will continue!\nQuit the GUI?",
                      Buttons::YesNoCancel) == Answer::Yes)
        state_.quitRequested = true;
}

// ---------------------------------------------------------------------------------------------------
// Loading and saving

void GuiApp::LoadProfile(bool full) {
    const std::string path = ProfilePath();
    // A missing profile is created from the built-in default before it is locked and opened.
    if (!FileExists(path)) WriteFileReplacing(path, kDefaultProfile);

    // The lock covers the whole read, including the revert-command rewrite below.
    ScopedLock lock(path, kProfileLockTtl);
    Profile p;
    p.Open(path);

    if (!full) {
        // The partial load touches only [status]: progress maximum (default 1), progress value
        // (default 0) and the actual sample text.
        p.SelectGroup("status");
        view_.SetProgress(static_cast<int>(p.ReadNumber("progressmax", 1)),
                          static_cast<int>(p.ReadNumber("progressact", 0)));
        view_.SetText(C::MainActual, p.ReadText("actual", ""));
        DrawProgress(static_cast<double>(p.ReadNumber("progressmax", 1)),
                     static_cast<double>(p.ReadNumber("progressact", 0)));
        return;
    }

    // A full load starts unmodified; the PumpEvents and TakeFingerprint calls at its end keep the
    // filled-in controls from marking it modified again.
    state_.profileModified = false;
    p.SelectGroup("general");
    view_.SetText(C::GenSampleName, p.ReadText("samplename", "abcd"));
    view_.SetText(C::GenFtp, p.ReadText("ftp_path", ""));
    view_.SetText(C::GenResults, p.ReadText("results_directory", ""));
    view_.SetChecked(C::GenTimestamp, p.ReadNumber("use_timestamp_subfolders", 1) != 0);
    view_.SetText(C::GenVmInstance, p.ReadText("vmid", ""));
    // knownSampleSource is set to the loaded value together with the field, so SampleSourceWatch
    // does not take the load for a user change and reset the run.
    state_.knownSampleSource = p.ReadText("samplesource", "");
    view_.SetText(C::MainSource, state_.knownSampleSource);
    view_.SetChecked(C::MainPersistence, p.ReadNumber("samplesource_persistence", 0) != 0);
    view_.SetChecked(C::MainOverride, p.ReadNumber("samplesource_override", 0) != 0);
    view_.SetChecked(C::MainAutoReset, p.ReadNumber("samplesource_autoreset", 0) != 0);
    view_.SetText(C::MainDescription, p.ReadText("rundescription", ""));
    view_.SetText(C::GenStartTimeout, p.ReadText("timeout_startvm", "60"));
    view_.SetText(C::GenStopTimeout, p.ReadText("timeout_stopvm", "60"));
    view_.SetText(C::GenRevertTimeout, p.ReadText("timeout_revertvm", "60"));
    view_.SetText(C::GenStartCmd, DecodeEqu(p.ReadText("command_startvm", kStartVm)));
    view_.SetText(C::GenStopCmd, DecodeEqu(p.ReadText("command_stopvm", kStopVm)));
    std::string revert = DecodeEqu(p.ReadText("command_revertvm", kRevertVmOld));
    // Upgrades only the exact old default to the restorecurrent form, and only on a client of
    // generation 3 or later. The new value is written into the opened profile as well as shown.
    if (revert == kRevertVmOld && services_.virtualBoxGeneration && services_.virtualBoxGeneration() >= 3) {
        revert = kRevertVmNew;
        p.WriteText("command_revertvm", EncodeEqu(revert));
    }
    view_.SetText(C::GenRevertCmd, revert);
    view_.SetChecked(C::GenKill1a, p.ReadNumber("killall1a", 1) != 0);
    view_.SetChecked(C::GenKill1b, p.ReadNumber("killall1b", 1) != 0);
    view_.SetChecked(C::GenKill1c, p.ReadNumber("killall1c", 1) != 0);
    view_.SetChecked(C::GenKill2a, p.ReadNumber("killall2a", 1) != 0);
    view_.SetChecked(C::GenKill2b, p.ReadNumber("killall2b", 1) != 0);
    view_.SetChecked(C::GenKill2c, p.ReadNumber("killall2c", 1) != 0);

    // [cpr]: a profile without the two single keys shows 0, not the previous profile's values.
    std::vector<std::string> before, during, after;
    view_.SetText(C::ResEvery, "0");
    view_.SetChecked(C::ResAfterZipping, false);
    if (p.SelectGroup("cpr")) {
        // Key names are compared in lower case. Repeated execute keys are gathered in file order,
        // one editor line each; for execute.while.every and after_zipping the last occurrence
        // wins.
        for (const ProfileKey& k : p.Keys()) {
            const std::string key = ToLowerAscii(k.name);
            if (key == "execute.before")
                before.push_back(DecodeEqu(k.value));
            else if (key == "execute.while.every")
                view_.SetText(C::ResEvery, DecodeEqu(k.value));
            else if (key == "execute.while")
                during.push_back(DecodeEqu(k.value));
            else if (key == "execute.after")
                after.push_back(DecodeEqu(k.value));
            else if (key == "execute.after.after_zipping")
                view_.SetChecked(C::ResAfterZipping, ParseProfileNumber(k.value) != 0);
        }
    }
    view_.SetText(C::ResBefore, JoinLines(before));
    view_.SetText(C::ResWhile, JoinLines(during));
    view_.SetText(C::ResAfter, JoinLines(after));

    std::vector<std::string> tools, results, pbefore, pafter;
    // Same scheme for [cpp]; its execute.before and execute.after are separate from the [cpr] keys
    // of the same names.
    if (p.SelectGroup("cpp")) {
        for (const ProfileKey& k : p.Keys()) {
            const std::string key = ToLowerAscii(k.name);
            if (key == "define.tool")
                tools.push_back(DecodeEqu(k.value));
            else if (key == "define.result")
                results.push_back(DecodeEqu(k.value));
            else if (key == "execute.before")
                pbefore.push_back(DecodeEqu(k.value));
            else if (key == "execute.after")
                pafter.push_back(DecodeEqu(k.value));
        }
    }
    view_.SetText(C::ProTools, JoinLines(tools));
    view_.SetText(C::ProResults, JoinLines(results));
    view_.SetText(C::ProBefore, JoinLines(pbefore));
    view_.SetText(C::ProAfter, JoinLines(pafter));

    // Sample-types.
    state_.sampleTypes.clear();
    // The type list is rebuilt from scratch, so no selection survives a profile load.
    state_.selectedType = -1;
    for (SampleTypeSection& r : ReadSampleTypeSections(p)) {
        SampleType t;
        t.section = std::move(r.section);
        t.name = std::move(r.name);
        t.active = static_cast<int>(r.active);
        t.description = std::move(r.description);
        t.override_suffix = std::move(r.overrideSuffix);
        t.regex_equ = std::move(r.regexEqu);
        t.regex_not = std::move(r.regexNot);
        t.file_tool = std::move(r.fileTool);
        t.timeout_result = static_cast<int32_t>(r.timeoutResult);
        t.timeout_sample = static_cast<int32_t>(r.timeoutSample);
        t.timeout_sample_plus = static_cast<int32_t>(r.timeoutSamplePlus);
        t.script = std::move(r.scripts);
        t.suffixes = std::move(r.suffixes);
        state_.sampleTypes.push_back(std::move(t));
    }
    LoadSampleTypesIntoView();

    // Drops the change events that the SetText calls above queued, so they are not dispatched as
    // user edits.
    view_.PumpEvents();
    view_.SetTitle(WindowId::Main, "Sandock " SANDOCK_VERSION " [" + state_.currentProfile + "]");
    // The fingerprint is taken after all controls are filled, making the loaded content the
    // baseline for change detection.
    TakeFingerprint();
    p.Close();
}

void GuiApp::ClearTypeDetails() {
    // Every detail field is emptied and disabled until a type is selected.
    for (ControlId c : {C::TypName, C::TypDescription, C::TypOverride, C::TypMatch, C::TypNotMatch, C::TypCpr,
                        C::TypCpp, C::TypPlus, C::TypSuffix, C::TypScript}) {
        view_.SetText(c, "");
        view_.SetEnabled(c, false);
    }
    view_.ListClear(C::TypFileTool);
    view_.SetEnabled(C::TypFileTool, false);
}

void GuiApp::LoadSampleTypesIntoView() {
    view_.ListClear(C::TypList);
    view_.ListSelect(C::TypList, -1);
    ClearTypeDetails();
    // Each row's check mark mirrors the type's active flag.
    for (const SampleType& t : state_.sampleTypes) view_.ListAppend(C::TypList, t.name, t.active != 0);
}

bool GuiApp::SaveProfile() {
    const std::string path = ProfilePath();
    bool written = false;
    {
        // One lock spans both the read of the old [status] keys and the write, so a worker cannot
        // update status in between and have it lost.
        ScopedLock lock(path, kProfileLockTtl);
        std::vector<ProfileKey> status;
        {
            Profile old;
            // The status group is copied verbatim, keeping the worker's progress fields, which the
            // GUI does not otherwise hold.
            if (old.Open(path) && old.SelectGroup("status")) status = old.Keys();
        }

        std::string out;
        // Groups are written in a fixed order: version, general, cpr, cpp, one group per sample
        // type, then status last.
        out += "[version]\n";
        AppendKey(out, "version", SANDOCK_VERSION);
        AppendKey(out, "build", std::to_string(kGuiBuild));

        out += "[general]\n";
        auto text = [&](ControlId c) { return OneLine(view_.Text(c)); };
        auto box = [&](ControlId c) { return Flag(view_.Checked(c)); };
        AppendKey(out, "samplename", text(C::GenSampleName));
        AppendKey(out, "ftp_path", text(C::GenFtp));
        AppendKey(out, "results_directory", text(C::GenResults));
        AppendKey(out, "use_timestamp_subfolders", box(C::GenTimestamp));
        AppendKey(out, "vmid", text(C::GenVmInstance));
        // The sample source comes from knownSampleSource, which SampleSourceWatch keeps equal to
        // the field after every event.
        AppendKey(out, "samplesource", OneLine(state_.knownSampleSource));
        AppendKey(out, "samplesource_persistence", box(C::MainPersistence));
        AppendKey(out, "samplesource_override", box(C::MainOverride));
        AppendKey(out, "samplesource_autoreset", box(C::MainAutoReset));
        AppendKey(out, "rundescription", text(C::MainDescription));
        AppendKey(out, "timeout_startvm", text(C::GenStartTimeout));
        AppendKey(out, "timeout_stopvm", text(C::GenStopTimeout));
        AppendKey(out, "timeout_revertvm", text(C::GenRevertTimeout));
        AppendKey(out, "command_startvm", EncodeEqu(text(C::GenStartCmd)));
        AppendKey(out, "command_stopvm", EncodeEqu(text(C::GenStopCmd)));
        AppendKey(out, "command_revertvm", EncodeEqu(text(C::GenRevertCmd)));
        AppendKey(out, "killall1a", box(C::GenKill1a));
        AppendKey(out, "killall1b", box(C::GenKill1b));
        AppendKey(out, "killall1c", box(C::GenKill1c));
        AppendKey(out, "killall2a", box(C::GenKill2a));
        AppendKey(out, "killall2b", box(C::GenKill2b));
        AppendKey(out, "killall2c", box(C::GenKill2c));

        // Each editor line becomes one repeated key; LoadProfile gathers these back into lines in
        // the same order.
        auto lines = [&](std::string_view key, ControlId editor) {
            for (const std::string& line : EditorLines(view_.Text(editor)))
                AppendKey(out, key, EncodeEqu(OneLine(line)));
        };
        out += "[cpr]\n";
        lines("execute.before", C::ResBefore);
        AppendKey(out, "execute.while.every", text(C::ResEvery));
        lines("execute.while", C::ResWhile);
        lines("execute.after", C::ResAfter);
        AppendKey(out, "execute.after.after_zipping", box(C::ResAfterZipping));

        out += "[cpp]\n";
        lines("define.tool", C::ProTools);
        lines("define.result", C::ProResults);
        lines("execute.before", C::ProBefore);
        lines("execute.after", C::ProAfter);

        for (const SampleType& t : state_.sampleTypes) {
            // A type's group header comes from its stored section name, not its display name;
            // suffix and script keys repeat once per entry.
            out += "[" + OneLine(t.section) + "]\n";
            AppendKey(out, "active", std::to_string(t.active));
            AppendKey(out, "description", OneLine(t.description));
            AppendKey(out, "override_suffix", OneLine(t.override_suffix));
            AppendKey(out, "regex_equ", OneLine(t.regex_equ));
            AppendKey(out, "regex_not", OneLine(t.regex_not));
            AppendKey(out, "file_tool", OneLine(t.file_tool));
            AppendKey(out, "timeout_result", std::to_string(t.timeout_result));
            AppendKey(out, "timeout_sample", std::to_string(t.timeout_sample));
            AppendKey(out, "timeout_sample_plus", std::to_string(t.timeout_sample_plus));
            for (const std::string& s : t.suffixes) AppendKey(out, "suffix", OneLine(s));
            for (const std::string& s : t.script) AppendKey(out, "script", OneLine(s));
        }

        out += "[status]\n";
        for (const ProfileKey& k : status) AppendKey(out, k.name, k.value);

        // Never truncate the profile in place: a crash or a full disk must leave the old file.
        written = WriteFileReplacing(path, out);
    }
    // On failure the modified flag and the title's star stay, and the caller receives false.
    if (!written) {
        prompter_.Ask("Sandock", "Couldn't write the configuration file '" + path + "'!", Buttons::Ok);
        return false;
    }
    state_.profileModified = false;
    view_.SetTitle(WindowId::Main, "Sandock " SANDOCK_VERSION " [" + state_.currentProfile + "]");
    TakeFingerprint();
    return true;
}

bool GuiApp::SavePrompt() {
    // An unmodified profile passes without a question.
    if (!state_.profileModified) return true;
    switch (prompter_.Ask("Sandock", "Configuration has been changed. Do you want to save it now?",
                          Buttons::YesNoCancel)) {
        // Yes saves and logs only when the write succeeded; No continues without saving; only
        // Cancel returns false, which makes the caller stop.
        case Answer::Yes:
            if (SaveProfile()) Log("Configuration saved");
            return true;
        case Answer::Cancel:
            return false;
        default:
            return true;
    }
}

std::string GuiApp::Fingerprint() const {
    std::string fp;
    // Each part ends with \x01, so moving text between neighbouring fields still changes the
    // result; for example "a","bc" gives "a\x01bc\x01" while "ab","c" gives "ab\x01c\x01".
    auto add = [&](const std::string& s) {
        fp += s;
        fp += '\x01';
    };
    auto box = [&](ControlId c) { add(view_.Checked(c) ? "1" : "0"); };
    add(view_.Text(C::ResAfter));
    box(C::ResAfterZipping);
    add(view_.Text(C::ProAfter));
    add(view_.Text(C::ResBefore));
    add(view_.Text(C::ProBefore));
    add(view_.Text(C::ResWhile));
    add(view_.Text(C::TypScript));
    add(view_.Text(C::TypSuffix));
    add(view_.Text(C::ProResults));
    add(view_.Text(C::ProTools));
    for (ControlId c : {C::GenTimestamp, C::MainPersistence, C::MainOverride, C::MainAutoReset, C::GenKill1a,
                        C::GenKill1b, C::GenKill1c, C::GenKill2a, C::GenKill2b, C::GenKill2c})
        box(c);
    // The selected VM solution is part of the fingerprint; the one-line entries are not, since
    // MarksModified covers them.
    add(view_.Text(C::GenVmSolution));
    return fp;
}

void GuiApp::SetModified() {
    state_.profileModified = true;
}

void GuiApp::UpdateTitle() {
    // Writes the title without the star, so it is used once the modified state is cleared.
    view_.SetTitle(WindowId::Main, "Sandock " SANDOCK_VERSION " [" + state_.currentProfile + "]");
}

void GuiApp::ResetRun() {
    // Clears the run's sample fields, the quit request, the progress value and the start time in
    // the profile's [status] group.
    StatusUpdate u;
    u.actual = "";
    u.last = "";
    u.suffix = "";
    u.type = "";
    u.quit = 0;
    u.progressact = 0;
    u.starttime = 0;
    WriteStatus(ProfilePath(), u);
}

void GuiApp::SampleSourceWatch() {
    const std::string text = view_.Text(C::MainSource);
    // Only a difference from the last seen value counts; setting the same text again does nothing.
    if (text == state_.knownSampleSource) return;
    state_.knownSampleSource = text;
    Log("Sample-Source changed => Analysis resetted");
    ResetRun();
    // A partial reload shows the cleared progress at once.
    LoadProfile(false);
}

// ---------------------------------------------------------------------------------------------------
// Analysis control

void GuiApp::StatusRefresh() {
    // Called by the 5000 ms timer and after each menu command.
    LoadProfile(false);
    RefreshLogView();
    SetRunControls(WorkerRunning());
}

void GuiApp::DrawProgress(double max, double act) {
    // The strip is sized from the main window's current inner width and the height of the hidden
    // progress place.
    view_.PaintStrip(
        ComputeStrip(max, act, view_.InnerSize(WindowId::Main).w, view_.Geometry(C::MainProgress).h));
}

void GuiApp::RefreshLogView() {
    const std::string log = RunLogPath(ProfilePath());
    // When the log lock is not obtained, the refresh is skipped and the offset kept, so the next
    // refresh reads the same lines.
    ScopedLock lock(RunLogLockName(ProfilePath()), 30, 100);
    if (!lock.held()) return;
    // An offset of 0 means a full reload: it happens on the first refresh, after each profile
    // switch and when the log reports a restart.
    const bool full = state_.logReadOffset == 0;
    LogChunk chunk = ReadLogFrom(log, state_.logReadOffset);
    if (!chunk.ok) return;
    const bool reload = full || chunk.restarted;
    if (reload) {
        // The list is hidden while it is cleared and refilled and shown again afterwards.
        view_.SetVisible(C::MainLog, false);
        view_.ListClear(C::MainLog);
    }
    for (const std::string& line : chunk.lines) {
        view_.ListAppend(C::MainLog, line);
        // Once the row count exceeds kLogRowLimit, the oldest row is removed for each line added.
        if (static_cast<size_t>(view_.ListCount(C::MainLog)) > kLogRowLimit) view_.ListRemove(C::MainLog, 0);
    }
    if (!chunk.lines.empty()) view_.ListShowRow(C::MainLog, view_.ListCount(C::MainLog) - 1);
    if (reload) view_.SetVisible(C::MainLog, true);
    // The offset advances only after a successful read, so a failed read is retried from the same
    // place.
    state_.logReadOffset = chunk.newOffset;
}

void GuiApp::SetRunControls(bool running) {
    // While a worker runs, the source and run settings and the Start and Reset buttons are
    // disabled and Stop is enabled; when idle the reverse holds.
    for (ControlId c : {C::MainSource, C::MainSourceChooser, C::MainPersistence, C::MainOverride,
                        C::MainAutoReset, C::MainDescription, C::MainStart, C::MainReset})
        view_.SetEnabled(c, !running);
    view_.SetEnabled(C::MainStop, running);
}

void GuiApp::StartWorker() {
    // The profile is saved or declined first, since the worker reads it from disk; Cancel aborts
    // the start.
    if (!SavePrompt()) return;
    // Drops events queued while the save dialog was open.
    view_.PumpEvents();
    if (services_.onlineCheck && services_.onlineCheck()) {
        std::string answer = prompter_.Input("Sandock",
                                             "It seems that Sandock is connected to the Internet.\nThis "
                                             "implicates that malware could eventually "
                                             "compromize the public.\nIf you still want to start analyzing "
                                             "please enter the string 'yes' and click "
                                             "OK.\nOtherwise leave the default and click OK.",
                                             "no");
        // Only the typed word yes starts the worker, in any case and with quotes removed; for
        // example "'YES'" becomes "yes" and passes, while the preset "no" or an empty answer ends
        // here.
        if (ReplaceAll(ToLowerAscii(answer), "'", "") != "yes") return;
    }
    // The profile name travels as one argument: names may hold blanks, "*" and double quotes.
    const std::vector<std::string> argv{services_.workerProgram, state_.currentProfile, "force"};
    // A missing service counts as a failed start and is logged like one.
    if (!services_.startWorker || !services_.startWorker(argv))
        Log("Couldn't run sandock-cpr - execute-flag set?");
}

void GuiApp::StopRequest() {
    switch (prompter_.Ask("Sandock", "Do you want to wait until the actual sample is ready?",
                          Buttons::YesNoCancel)) {
        case Answer::Yes: {
            Log("Analysis stopped (pending)");
            view_.SetEnabled(C::MainStop, false);
            // Only the quit field is written; 1 marks the stop that waits for the current sample.
            StatusUpdate u;
            u.quit = 1;
            WriteStatus(ProfilePath(), u);
            break;
        }
        case Answer::No: {
            StatusUpdate u;
            // Choosing No writes quit 2 instead; Cancel writes nothing.
            u.quit = 2;
            WriteStatus(ProfilePath(), u);
            break;
        }
        default:
            break;
    }
}

void GuiApp::ResetRequest() {
    // Anything but Yes leaves the progress untouched.
    if (prompter_.Ask("SANDOCK", "Do you really want to reset all progress?", Buttons::YesNo) != Answer::Yes)
        return;
    Log("Analysis resetted");
    ResetRun();
    LoadProfile(false);
}

void GuiApp::SourceChooser() {
    const std::string choice =
        prompter_.List("Sandock", "Select the type of the source ...", "Sourcetype", "400",
                       "Select a file ...\nSelect a directory ...", WindowId::Main);
    std::string path;
    // The requester returns the chosen line, and the branch is chosen by a word in it; a cancelled
    // requester returns "" and neither dialog opens.
    if (choice.find("file") != std::string::npos)
        path = prompter_.ChooseFile("Select samplesource", view_.Text(C::MainSource));
    else if (choice.find("directory") != std::string::npos)
        path = prompter_.ChooseFolder("Select samplesource", view_.Text(C::MainSource));
    // The new text is later noticed by SampleSourceWatch, which resets the run.
    if (!path.empty()) view_.SetText(C::MainSource, path);
}

// ---------------------------------------------------------------------------------------------------
// Profile management

void GuiApp::ReadSettings() {
    const std::string path = state_.profileDirectory + kGuiSettingsFile;
    ScopedLock lock(path, kProfileLockTtl);
    Profile p;
    p.Open(path);
    // The empty group name selects the keys outside any group, where the settings file keeps its
    // values.
    p.SelectGroup("");
    std::string name = p.ReadText("actual_configurationfile", kDefaultProfileName);
    // A damaged settings file must not point outside the profile directory.
    if (!ProfileNameAcceptable(name)) name = kDefaultProfileName;
    state_.currentProfile = name;
    state_.logReadOffset = 0;
    // Tooltips default to on when the key is absent.
    state_.showTooltips = static_cast<int>(p.ReadNumber("show_tooltips", 1));
}

void GuiApp::WriteSettings() {
    const std::string path = state_.profileDirectory + kGuiSettingsFile;
    ScopedLock lock(path, kProfileLockTtl);
    Profile p;
    // A settings file that cannot be opened is started from empty text, so the two keys are still
    // written.
    if (!p.Open(path)) p.OpenText("");
    p.SelectGroup("");
    p.WriteText("actual_configurationfile", state_.currentProfile);
    p.WriteNumber("show_tooltips", state_.showTooltips);
    // When Close reports false, the serialized content is written through WriteFileReplacing
    // instead.
    if (!p.Close()) WriteFileReplacing(path, p.Serialize());
}

void GuiApp::SwitchProfile(const std::string& name) {
    state_.currentProfile = name;
    // Resetting the offset makes the next refresh load the new profile's log from the start.
    state_.logReadOffset = 0;
    WriteSettings();
}

void GuiApp::ApplyTooltips() {
    // The hook applies or removes the tooltips themselves; without it only the menu item's text
    // follows the flag.
    if (hooks_.applyTooltips)
        hooks_.applyTooltips(*this, state_.showTooltips != 0);
    else
        view_.SetMenuText(MenuId::Tooltips, state_.showTooltips ? "Disable tooltips" : "Enable tooltips");
}

void GuiApp::MenuTooltips() {
    // The flag is always stored as 0 or 1, whatever value the settings file held.
    state_.showTooltips = state_.showTooltips ? 0 : 1;
    ApplyTooltips();
    WriteSettings();
}

void GuiApp::MenuSave() {
    if (SaveProfile()) Log("Configuration saved");
}

bool GuiApp::AskOverwrite(const std::string& name) {
    // Only an existing regular file asks; No and Cancel both refuse the overwrite.
    if (!FileExists(state_.profileDirectory + name)) return true;
    return prompter_.Ask("Sandock", "This file already exists. Overwrite?", Buttons::YesNoCancel) ==
           Answer::Yes;
}

void GuiApp::MenuSaveAs() {
    const std::string answer = prompter_.Input(
        "Sandock", "Enter a name (without any suffix) to save to:", SaveAsProposal(state_.currentProfile));
    if (answer.empty()) return;
    if (!ProfileNameAcceptable(answer)) {
        prompter_.Ask("Sandock", "Filename includes characters not supported by the filesystem!",
                      Buttons::Ok);
        return;
    }
    // The ".pref" suffix is always added; for example "lab" becomes "lab.pref".
    const std::string name = answer + ".pref";
    if (!AskOverwrite(name)) return;
    SwitchProfile(name);
    // The current controls are saved under the new name; the full reload then rebuilds title,
    // fingerprint and type list from that file.
    SaveProfile();
    LoadProfile(true);
}

void GuiApp::MenuOpen() {
    if (!SavePrompt()) return;
    std::string list;
    {
        // The list is built under the lock of the current profile's path.
        ScopedLock lock(ProfilePath(), kProfileLockTtl);
        list = BuildProfileList(state_.profileDirectory);
    }
    const std::string chosen = prompter_.List(
        "Sandock", "Select a configuration to open:", "File|Description", "150|400", list, WindowId::Main);
    if (chosen.empty()) return;
    // The row is "File|Description"; the part before the first "|" names the file, so "lab|Test
    // VM" opens "lab.pref".
    SwitchProfile(chosen.substr(0, chosen.find('|')) + ".pref");
    LoadProfile(true);
}

void GuiApp::MenuNew() {
    if (!SavePrompt()) return;
    const std::string method = prompter_.List(
        "Sandock", "Select the way you want to create the new configuration:", "Method", "400",
        "Create new empty configuration\nCopy from original default-configuration\nCopy from actual "
        "default-configuration\nCopy from actual loaded configuration\nCopy from existing "
        "configuration by selection ...",
        WindowId::Main);
    enum { Empty, Builtin, DefaultFile, Loaded, Selection, NoMethod } kind = NoMethod;
    // Matching uses words of the offered rows; "original default" and "actual default" keep the
    // two default rows apart. A cancelled requester gives "", so NoMethod ends the command.
    if (method.find("empty") != std::string::npos)
        kind = Empty;
    else if (method.find("original default") != std::string::npos)
        kind = Builtin;
    else if (method.find("actual default") != std::string::npos)
        kind = DefaultFile;
    else if (method.find("loaded") != std::string::npos)
        kind = Loaded;
    else if (method.find("selection") != std::string::npos)
        kind = Selection;
    if (kind == NoMethod) return;

    std::string source;
    if (kind == Selection) {
        std::string list;
        {
            ScopedLock lock(ProfilePath(), kProfileLockTtl);
            list = BuildProfileList(state_.profileDirectory);
        }
        const std::string chosen =
            prompter_.List("Sandock", "Select a configuration-file to copy:", "File|Description", "150|400",
                           list, WindowId::Main);
        // Cancelling the file list ends the command, like every other empty answer.
        if (chosen.empty()) return;
        source = chosen.substr(0, chosen.find('|')) + ".pref";
    } else if (kind == DefaultFile) {
        source = kDefaultProfileName;
    } else if (kind == Loaded) {
        source = state_.currentProfile;
    }

    const std::string answer =
        prompter_.Input("Sandock", "Enter a name (without any suffix) for the new configuration:", "New");
    if (answer.empty()) return;
    if (!ProfileNameAcceptable(answer)) {
        prompter_.Ask("Sandock", "Filename includes characters not supported by the filesystem!",
                      Buttons::Ok);
        return;
    }
    const std::string name = answer + ".pref";
    if (!AskOverwrite(name)) return;

    const std::string target = state_.profileDirectory + name;
    switch (kind) {
        case Empty:
            // An empty profile holds only a [status] group; the full load fills every control with
            // its default, such as sample name "abcd".
            WriteFileReplacing(target, "[status]\n");
            break;
        case Builtin:
            WriteFileReplacing(target, kDefaultProfile);
            break;
        default:
            // Copying a profile onto itself is skipped. If the source cannot be read, the target
            // is not written, and the full load below then creates it from the built-in default
            // when it does not exist.
            if (source != name) {
                std::string bytes;
                if (ReadWholeFile(state_.profileDirectory + source, bytes)) WriteFileReplacing(target, bytes);
            }
            break;
    }
    SwitchProfile(name);
    LoadProfile(true);
    // Saving after the load turns a partial or empty file into a complete one under the new name.
    SaveProfile();
}

void GuiApp::MenuRevert() {
    if (prompter_.Ask("Sandock", "Do you really want to discard all changes since the last save?",
                      Buttons::YesNoCancel) == Answer::Yes)
        LoadProfile(true);
}

}  // namespace sandock::gui
