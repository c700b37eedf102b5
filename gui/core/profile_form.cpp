// Loading, showing and saving a profile: the windows' content and the "[status]" of the run.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "sandock/default_profile.h"
#include "sandock/fs.h"
#include "sandock/gui/app.h"
#include "sandock/gui/form.h"
#include "sandock/gui/vbox.h"
#include "sandock/lockfile.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"

namespace sandock::gui {

namespace {

using C = ControlId;

// What VirtualBox 3 and later call the revert of the older default command.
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
double StatusNumber(const Profile& p, const KeyDecl& key) {
    const double fallback = static_cast<double>(ParseProfileNumber(key.guiDefault));
    const std::string text = TrimBlanks(p.ReadText(key.key, ""));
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
    p.SelectGroup(keys::kStatusSection);
    const double max = StatusNumber(p, keys::kStatusProgressMax);
    const double act = StatusNumber(p, keys::kStatusProgressAct);
    view_.SetProgress(static_cast<int>(max), static_cast<int>(act));
    view_.SetText(C::MainActual, ReadGuiText(p, keys::kStatusActual));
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
    p.SelectGroup(keys::kGeneralSection);
    auto text = [&](const KeyDecl& key) { return ReadGuiText(p, key); };
    auto flag = [&](const KeyDecl& key) { return ReadGuiNumber(p, key) != 0; };
    view_.SetText(C::GenSampleName, text(keys::kSampleName));
    view_.SetText(C::GenFtp, text(keys::kFtpPath));
    view_.SetText(C::GenResults, text(keys::kResultsDirectory));
    view_.SetChecked(C::GenTimestamp, flag(keys::kUseTimestampSubfolders));
    view_.SetText(C::GenVmInstance, text(keys::kVmId));
    state_.knownSampleSource = text(keys::kSampleSource);
    view_.SetText(C::MainSource, state_.knownSampleSource);
    view_.SetChecked(C::MainPersistence, flag(keys::kSampleSourcePersistence));
    view_.SetChecked(C::MainOverride, flag(keys::kSampleSourceOverride));
    view_.SetChecked(C::MainAutoReset, flag(keys::kSampleSourceAutoreset));
    view_.SetText(C::MainDescription, text(keys::kRunDescription));
    view_.SetText(C::GenStartTimeout, text(keys::kTimeoutStartVm));
    view_.SetText(C::GenStopTimeout, text(keys::kTimeoutStopVm));
    view_.SetText(C::GenRevertTimeout, text(keys::kTimeoutRevertVm));
    view_.SetText(C::GenStartCmd, DecodeEqu(text(keys::kCommandStartVm)));
    view_.SetText(C::GenStopCmd, DecodeEqu(text(keys::kCommandStopVm)));
    std::string revert = DecodeEqu(text(keys::kCommandRevertVm));
    if (revert == keys::kCommandRevertVm.guiDefault && services_.virtualBoxGeneration &&
        services_.virtualBoxGeneration() >= 3) {
        revert = kRevertVmNew;
        p.WriteText(keys::kCommandRevertVm.key, EncodeEqu(revert));
    }
    view_.SetText(C::GenRevertCmd, revert);
    view_.SetChecked(C::GenKill1a, flag(keys::kKillAll1a));
    view_.SetChecked(C::GenKill1b, flag(keys::kKillAll1b));
    view_.SetChecked(C::GenKill1c, flag(keys::kKillAll1c));
    view_.SetChecked(C::GenKill2a, flag(keys::kKillAll2a));
    view_.SetChecked(C::GenKill2b, flag(keys::kKillAll2b));
    view_.SetChecked(C::GenKill2c, flag(keys::kKillAll2c));

    // [cpr]: a profile without the two single keys shows 0, not the previous profile's values.
    std::vector<std::string> before, during, after;
    view_.SetText(C::ResEvery, std::string(keys::kCprWhileEvery.guiDefault));
    view_.SetChecked(C::ResAfterZipping, ParseProfileNumber(keys::kCprAfterZipping.guiDefault) != 0);
    if (p.SelectGroup(keys::kCprSection)) {
        for (const ProfileKey& k : p.Keys()) {
            if (IsKey(k.name, keys::kCprBefore))
                before.push_back(DecodeEqu(k.value));
            else if (IsKey(k.name, keys::kCprWhileEvery))
                view_.SetText(C::ResEvery, DecodeEqu(k.value));
            else if (IsKey(k.name, keys::kCprWhile))
                during.push_back(DecodeEqu(k.value));
            else if (IsKey(k.name, keys::kCprAfter))
                after.push_back(DecodeEqu(k.value));
            else if (IsKey(k.name, keys::kCprAfterZipping))
                view_.SetChecked(C::ResAfterZipping, ParseProfileNumber(k.value) != 0);
        }
    }
    view_.SetText(C::ResBefore, JoinLines(before));
    view_.SetText(C::ResWhile, JoinLines(during));
    view_.SetText(C::ResAfter, JoinLines(after));

    std::vector<std::string> tools, results, pbefore, pafter;
    if (p.SelectGroup(keys::kCppSection)) {
        for (const ProfileKey& k : p.Keys()) {
            if (IsKey(k.name, keys::kCppTool))
                tools.push_back(DecodeEqu(k.value));
            else if (IsKey(k.name, keys::kCppResult))
                results.push_back(DecodeEqu(k.value));
            else if (IsKey(k.name, keys::kCppBefore))
                pbefore.push_back(DecodeEqu(k.value));
            else if (IsKey(k.name, keys::kCppAfter))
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
        // Keys without a control in the window are written back as the file holds them.
        std::string instancePort(keys::kInstancePort.guiDefault), sampleQueue(keys::kSampleQueue.guiDefault);
        {
            Profile old;
            if (old.Open(path)) {
                if (old.SelectGroup(keys::kGeneralSection)) {
                    instancePort = std::to_string(ReadGuiNumber(old, keys::kInstancePort));
                    sampleQueue = OneLine(ReadGuiText(old, keys::kSampleQueue));
                }
                if (old.SelectGroup(keys::kStatusSection)) status = old.Keys();
            }
        }

        std::string out;
        auto header = [&](std::string_view section) {
            out += '[';
            out += section;
            out += "]\n";
        };
        header(keys::kVersionSection);
        AppendKey(out, keys::kVersion.key, SANDOCK_VERSION);
        AppendKey(out, keys::kBuild.key, std::to_string(kGuiBuild));

        // [general] in the table's order, each key with what its control holds.
        header(keys::kGeneralSection);
        auto text = [&](ControlId c) { return OneLine(view_.Text(c)); };
        auto box = [&](ControlId c) { return Flag(view_.Checked(c)); };
        const std::pair<const KeyDecl&, std::string> general[] = {
            {keys::kSampleName, text(C::GenSampleName)},
            {keys::kFtpPath, text(C::GenFtp)},
            {keys::kResultsDirectory, text(C::GenResults)},
            {keys::kUseTimestampSubfolders, box(C::GenTimestamp)},
            {keys::kVmId, text(C::GenVmInstance)},
            {keys::kSampleSource, OneLine(state_.knownSampleSource)},
            {keys::kSampleSourcePersistence, box(C::MainPersistence)},
            {keys::kSampleSourceOverride, box(C::MainOverride)},
            {keys::kSampleSourceAutoreset, box(C::MainAutoReset)},
            {keys::kRunDescription, text(C::MainDescription)},
            {keys::kTimeoutStartVm, text(C::GenStartTimeout)},
            {keys::kTimeoutStopVm, text(C::GenStopTimeout)},
            {keys::kTimeoutRevertVm, text(C::GenRevertTimeout)},
            {keys::kCommandStartVm, EncodeEqu(text(C::GenStartCmd))},
            {keys::kCommandStopVm, EncodeEqu(text(C::GenStopCmd))},
            {keys::kCommandRevertVm, EncodeEqu(text(C::GenRevertCmd))},
            {keys::kKillAll1a, box(C::GenKill1a)},
            {keys::kKillAll1b, box(C::GenKill1b)},
            {keys::kKillAll1c, box(C::GenKill1c)},
            {keys::kKillAll2a, box(C::GenKill2a)},
            {keys::kKillAll2b, box(C::GenKill2b)},
            {keys::kKillAll2c, box(C::GenKill2c)},
            {keys::kInstancePort, instancePort},
            {keys::kSampleQueue, sampleQueue},
        };
        for (const KeyDecl& key : ProfileKeys()) {
            if (key.section != keys::kGeneralSection) continue;
            for (const auto& [field, value] : general)
                if (field == key) AppendKey(out, key.key, value);
        }

        auto lines = [&](const KeyDecl& key, ControlId editor) {
            for (const std::string& line : EditorLines(view_.Text(editor)))
                AppendKey(out, key.key, EncodeEqu(OneLine(line)));
        };
        header(keys::kCprSection);
        lines(keys::kCprBefore, C::ResBefore);
        AppendKey(out, keys::kCprWhileEvery.key, text(C::ResEvery));
        lines(keys::kCprWhile, C::ResWhile);
        lines(keys::kCprAfter, C::ResAfter);
        AppendKey(out, keys::kCprAfterZipping.key, box(C::ResAfterZipping));

        header(keys::kCppSection);
        lines(keys::kCppTool, C::ProTools);
        lines(keys::kCppResult, C::ProResults);
        lines(keys::kCppBefore, C::ProBefore);
        lines(keys::kCppAfter, C::ProAfter);

        out += FormatSampleTypes(state_.sampleTypes);

        header(keys::kStatusSection);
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
