// Loading, showing and saving a profile: the windows' content and the "[status]" of the run.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "app.h"
#include "form.h"
#include "sandock/default_profile.h"
#include "sandock/fs.h"
#include "sandock/lockfile.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "vbox.h"

namespace sandock::gui {

namespace {

using C = ControlId;

constexpr const char* kStartVm = "VBoxManage startvm %vmid%";
constexpr const char* kStopVm = "VBoxManage controlvm %vmid% poweroff";
constexpr const char* kRevertVmOld = "VBoxManage snapshot %vmid% discardcurrent -state";
constexpr const char* kRevertVmNew = "VBoxManage snapshot %vmid% restorecurrent";

std::string Flag(bool on) {
    return on ? "1" : "0";
}

void AppendKey(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

// A "[status]" number as the worker writes it; progress values may carry a fraction.
double StatusNumber(const Profile& p, std::string_view key, double fallback) {
    const std::string text = TrimBlanks(p.ReadText(std::string(key), ""));
    double value = fallback;
    if (text.empty()) return fallback;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return ec == std::errc() ? value : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Loading and saving

bool GuiApp::RefreshStatus() {
    const std::string path = ProfilePath();
    auto lock = LockFor(path);
    if (!lock) return false;
    Profile p;
    if (!p.Open(path)) return false;
    p.SelectGroup("status");
    const double max = StatusNumber(p, "progressmax", 1);
    const double act = StatusNumber(p, "progressact", 0);
    view_.SetProgress(static_cast<int>(max), static_cast<int>(act));
    view_.SetText(C::MainActual, p.ReadText("actual", ""));
    DrawProgress(max, act);
    return true;
}

bool GuiApp::LoadProfile() {
    const std::string path = ProfilePath();
    auto lock = LockFor(path);
    if (!lock) {
        Tell("Couldn't lock the configuration file '" + path + "': " + LockFailure(path));
        return false;
    }
    if (!RegularFileExists(path) && !WriteFileReplacing(path, kDefaultProfile)) {
        Tell("Couldn't create the configuration file '" + path + "'!");
        return false;
    }
    Profile p;
    if (!p.Open(path)) {
        Tell("Couldn't read the configuration file '" + path + "'!");
        return false;
    }

    state_.profileModified = false;
    p.SelectGroup("general");
    view_.SetText(C::GenSampleName, p.ReadText("samplename", "abcd"));
    view_.SetText(C::GenFtp, p.ReadText("ftp_path", ""));
    view_.SetText(C::GenResults, p.ReadText("results_directory", ""));
    view_.SetChecked(C::GenTimestamp, p.ReadNumber("use_timestamp_subfolders", 1) != 0);
    view_.SetText(C::GenVmInstance, p.ReadText("vmid", ""));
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
    state_.sampleTypes = ReadSampleTypes(p);
    state_.selectedType = -1;
    LoadSampleTypesIntoView();

    view_.PumpEvents();
    UpdateTitle();
    TakeFingerprint();
    if (!p.Close()) Log("Couldn't write the configuration file '" + path + "'");
    return true;
}

void GuiApp::ClearTypeDetails() {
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
    for (const SampleType& t : state_.sampleTypes) view_.ListAppend(C::TypList, t.name, t.active != 0);
}

bool GuiApp::SaveProfile() {
    const std::string path = ProfilePath();
    bool written = false;
    std::string cause = "it could not be written";
    if (auto lock = LockFor(path); !lock) {
        cause = LockFailure(path);
    } else {
        std::vector<ProfileKey> status;
        {
            Profile old;
            if (old.Open(path) && old.SelectGroup("status")) status = old.Keys();
        }

        std::string out;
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

        out += FormatSampleTypes(state_.sampleTypes);

        out += "[status]\n";
        for (const ProfileKey& k : status) AppendKey(out, k.name, k.value);

        // Never truncate the profile in place: a crash or a full disk must leave the old file.
        written = WriteProfileFile(path, out);
    }
    if (!written) {
        Tell("Couldn't write the configuration file '" + path + "'!\n(" + cause + ")");
        return false;
    }
    state_.profileModified = false;
    view_.SetTitle(WindowId::Main, "Sandock " SANDOCK_VERSION " [" + state_.currentProfile + "]");
    TakeFingerprint();
    return true;
}

bool GuiApp::SavePrompt() {
    if (!state_.profileModified) return true;
    switch (prompter_.Ask("Sandock", "Configuration has been changed. Do you want to save it now?",
                          Buttons::YesNoCancel)) {
        case Answer::Yes:
            // A failed save keeps the edits: the action that asked does not go on.
            if (!SaveProfile()) return false;
            Log("Configuration saved");
            return true;
        case Answer::Cancel:
            return false;
        default:
            return true;
    }
}

std::string GuiApp::Fingerprint() const {
    std::string fp;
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
    add(view_.Text(C::GenVmSolution));
    return fp;
}

void GuiApp::SetModified() {
    state_.profileModified = true;
    const std::string title = view_.Title(WindowId::Main);
    if (title.find("*]") == std::string::npos) view_.SetTitle(WindowId::Main, ReplaceAll(title, "]", "*]"));
}

void GuiApp::UpdateTitle() {
    view_.SetTitle(WindowId::Main, "Sandock " SANDOCK_VERSION " [" + state_.currentProfile + "]");
}

bool GuiApp::ResetRun() {
    StatusUpdate u = ProgressReset();
    u.quit = 0;  // a reset also withdraws a pending stop request
    if (WriteStatus(ProfilePath(), u)) return true;
    Tell("Couldn't reset the analysis: writing the status of '" + ProfilePath() + "' failed!");
    return false;
}

void GuiApp::SampleSourceWatch() {
    const std::string text = view_.Text(C::MainSource);
    if (text == state_.knownSampleSource) return;
    state_.knownSampleSource = text;
    if (ResetRun()) Log("Sample-Source changed => Analysis resetted");
    RefreshStatus();
}

}  // namespace sandock::gui
