// Loading, showing and saving a profile: the windows' content and the "[status]" of the run.
#include "sandock/gui/profile_form.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "sandock/default_profile.h"
#include "sandock/fs.h"
#include "sandock/gui/file_locks.h"
#include "sandock/gui/input_text.h"
#include "sandock/gui/profile_controls.h"
#include "sandock/gui/progress_strip.h"
#include "sandock/gui/vbox.h"
#include "sandock/lockfile.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "sandock/text.h"

namespace sandock::gui {

namespace {

using C = ControlId;

// What VirtualBox 3 and later call the revert of the older default command.
constexpr const char* kRevertVmNew = "VBoxManage snapshot %vmid% restorecurrent";

std::string Flag(bool on) {
    return on ? "1" : "0";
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

// Shows a value as read from the profile in the key's control.
void ShowKeyValue(View& view, const ProfileControl& c, const std::string& value) {
    switch (c.kind) {
        case ControlKind::Flag:
            view.SetChecked(c.control, ParseProfileNumber(value) != 0);
            return;
        case ControlKind::Command:
        case ControlKind::Lines:
            view.SetText(c.control, DecodeEqu(value));
            return;
        case ControlKind::Text:
        case ControlKind::Directory:
            view.SetText(c.control, value);
            return;
    }
}

// What a control holds, as its key's value is saved.
std::string SavedValue(const View& view, const ProfileControl& c) {
    switch (c.kind) {
        case ControlKind::Flag:
            return Flag(view.Checked(c.control));
        case ControlKind::Directory:
            return AsDirectory(OneLine(view.Text(c.control)));
        case ControlKind::Command:
            return EncodeEqu(OneLine(view.Text(c.control)));
        case ControlKind::Lines:  // saved line by line
        case ControlKind::Text:
            break;
    }
    return OneLine(view.Text(c.control));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Loading and saving

bool ProfileForm::RefreshStatus() {
    const std::string path = gui_.ProfilePath();
    std::string bytes;
    {
        // A directory that cannot take the lock is read without it (the user was told at start-up):
        // profiles are only ever replaced whole.
        auto lock = LockFor(path);
        if (!lock && LockImpossible(path).empty()) return false;
        IoResult<std::string> read = ReadWholeFile(path);
        if (!read) return false;
        bytes = *std::move(read);
    }
    Profile p;
    p.OpenText(bytes);
    p.SelectGroup(keys::kStatusSection);
    const double max = StatusNumber(p, keys::kStatusProgressMax);
    const double act = StatusNumber(p, keys::kStatusProgressAct);
    gui_.view.SetProgress(static_cast<int>(max), static_cast<int>(act));
    gui_.view.SetText(C::MainActual, ReadGuiText(p, keys::kStatusActual));
    DrawProgress(max, act);
    // Another program replaced the configuration (a worker restored a damaged profile, a hand edit): the
    // windows show what is on disk unless they hold edits of their own, which keep their "*".
    if (!gui_.state.diskConfiguration.empty() && ConfigurationPart(bytes) != gui_.state.diskConfiguration &&
        !gui_.state.profileModified) {
        if (LoadProfile()) gui_.Log("Configuration file changed on disk: shown as it is now");
    }
    return true;
}

void ProfileForm::DrawProgress(double max, double act) {
    gui_.view.PaintStrip(
        ComputeStrip(max, act, gui_.view.InnerSize(WindowId::Main).w, gui_.view.Geometry(C::MainProgress).h));
}

bool ProfileForm::LoadProfile() {
    const std::string path = gui_.ProfilePath();
    gui_.state.diskConfiguration.clear();
    auto lock = LockFor(path);
    // A directory that cannot take the lock is read without it (told once at start-up), never written.
    const bool readOnly = !lock && !LockImpossible(path).empty();
    if (!lock && !readOnly) {
        gui_.Tell("Couldn't lock the configuration file '" + path + "': " + LockFailure(path));
        return false;
    }
    if (!RegularFileExists(path) && (readOnly || !WriteFileReplacing(path, kDefaultProfile))) {
        gui_.Tell("Couldn't create the configuration file '" + path + "'!");
        return false;
    }
    Profile p;
    if (!p.Open(path)) {
        gui_.Tell("Couldn't read the configuration file '" + path + "'!");
        return false;
    }

    gui_.state.profileModified = false;
    // [general] holds single keys; [cpr] and [cpp] are read line by line for their repeated keys, where a
    // single key given twice shows its last value and a missing one its default, never the previous
    // profile's value.
    p.SelectGroup(keys::kGeneralSection);
    for (const ProfileControl& c : kProfileControls) {
        if (c.key->section != keys::kGeneralSection) continue;
        if (c.kind == ControlKind::Flag)
            gui_.view.SetChecked(c.control, ReadGuiNumber(p, *c.key) != 0);
        else
            ShowKeyValue(gui_.view, c, ReadGuiText(p, *c.key));
    }
    gui_.state.knownSampleSource = ReadGuiText(p, keys::kSampleSource);
    std::string revert = DecodeEqu(ReadGuiText(p, keys::kCommandRevertVm));
    if (revert == keys::kCommandRevertVm.guiDefault && gui_.services.virtualBoxGeneration &&
        gui_.services.virtualBoxGeneration() >= 3) {
        revert = kRevertVmNew;
        if (!readOnly && WriteImpossible(path).empty())
            p.WriteText(keys::kCommandRevertVm.key, EncodeEqu(revert));
        gui_.view.SetText(C::GenRevertCmd, revert);
    }

    for (std::string_view section : {keys::kCprSection, keys::kCppSection}) {
        auto inSection = [&](const ProfileControl& c) { return c.key->section == section; };
        std::vector<std::vector<std::string>> lines(std::size(kProfileControls));
        for (const ProfileControl& c : kProfileControls)
            if (inSection(c) && c.kind != ControlKind::Lines)
                ShowKeyValue(gui_.view, c, std::string(c.key->guiDefault));
        if (p.SelectGroup(section)) {
            for (const ProfileKey& k : p.Keys()) {
                for (size_t i = 0; i < std::size(kProfileControls); ++i) {
                    const ProfileControl& c = kProfileControls[i];
                    if (!inSection(c) || !IsKey(k.name, *c.key)) continue;
                    if (c.kind == ControlKind::Lines)
                        lines[i].push_back(DecodeEqu(k.value));
                    else
                        ShowKeyValue(gui_.view, c, k.value);
                    break;
                }
            }
        }
        for (size_t i = 0; i < std::size(kProfileControls); ++i) {
            const ProfileControl& c = kProfileControls[i];
            if (inSection(c) && c.kind == ControlKind::Lines)
                gui_.view.SetText(c.control, JoinLines(lines[i]));
        }
    }

    // Sample-types.
    gui_.state.sampleTypes = ReadSampleTypes(p);
    gui_.state.selectedType = -1;
    types_.ShowTypes();

    gui_.view.PumpEvents();
    gui_.UpdateTitle();
    gui_.TakeFingerprint();
    if (!p.Close()) gui_.Log("Couldn't write the configuration file '" + path + "'");
    const IoResult<std::string> bytes = ReadWholeFile(path);
    gui_.state.diskConfiguration = bytes ? ConfigurationPart(*bytes) : std::string();
    return true;
}

bool ProfileForm::SaveProfile() {
    const std::string path = gui_.ProfilePath();
    // Two types of one name would be saved as two sections of which every reader takes only the first.
    if (const std::string twice = DuplicateTypeName(gui_.state.sampleTypes); !twice.empty()) {
        gui_.Tell("Couldn't save the configuration: two sample-types are named '" + twice +
                  "'.\nGive one of them another name, then save again.");
        return false;
    }
    CommitSampleSource();
    bool written = false;
    std::string cause = WriteImpossible(path);
    if (!cause.empty()) {
        // Told below; a write-protected file is not replaced behind its owner's back.
    } else if (auto lock = LockFor(path); !lock) {
        cause = LockFailure(path);
    } else {
        cause = "it could not be written";
        std::vector<ProfileKey> status;
        // Keys no control shows (the instance port, the sample queue, the capture interface) are written
        // back as the file holds them, and only when it holds them, so other profiles keep their layout.
        std::vector<std::pair<const KeyDecl*, std::string>> kept;
        {
            Profile old;
            if (old.Open(path)) {
                if (old.SelectGroup(keys::kGeneralSection)) {
                    for (const KeyDecl* key :
                         {&keys::kInstancePort, &keys::kSampleQueue, &keys::kCaptureInterface})
                        if (old.HasKey(key->key)) kept.emplace_back(key, OneLine(ReadWorkerText(old, *key)));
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
        AppendKeyLine(out, keys::kVersion.key, SANDOCK_VERSION);
        AppendKeyLine(out, keys::kBuild.key, std::to_string(kGuiBuild));

        // [general], [cpr] and [cpp] in the key table's order, each key with what its control holds; the
        // keys without a control as the file held them.
        for (std::string_view section : {keys::kGeneralSection, keys::kCprSection, keys::kCppSection}) {
            header(section);
            for (const KeyDecl& key : ProfileKeys()) {
                if (key.section != section) continue;
                const ProfileControl* c = FindProfileControl(key);
                if (!c) {
                    for (const auto& [field, value] : kept)
                        if (*field == key) AppendKeyLine(out, key.key, value);
                    continue;
                }
                if (c->kind != ControlKind::Lines) {
                    AppendKeyLine(out, key.key, SavedValue(gui_.view, *c));
                    continue;
                }
                for (const std::string& line : EditorLines(gui_.view.Text(c->control)))
                    AppendKeyLine(out, key.key, EncodeEqu(OneLine(line)));
            }
        }

        out += FormatSampleTypes(gui_.state.sampleTypes);

        header(keys::kStatusSection);
        for (const ProfileKey& k : status) AppendKeyLine(out, k.name, k.value);

        // Never truncate the profile in place: a crash or a full disk must leave the old file.
        written = static_cast<bool>(WriteProfileFile(path, out));
        if (written) gui_.state.diskConfiguration = ConfigurationPart(out);
    }
    if (!written) {
        gui_.Tell("Couldn't write the configuration file '" + path + "'!\n(" + cause + ")");
        return false;
    }
    gui_.state.profileModified = false;
    gui_.view.SetTitle(WindowId::Main, "Sandock " SANDOCK_VERSION " [" + gui_.state.currentProfile + "]");
    gui_.TakeFingerprint();
    return true;
}

bool ProfileForm::SavePrompt() {
    if (!gui_.state.profileModified) return true;
    switch (gui_.prompter.Ask("Sandock", "Configuration has been changed. Do you want to save it now?",
                              Buttons::YesNoCancel)) {
        case Answer::Yes:
            // A failed save keeps the edits: the action that asked does not go on.
            if (!SaveProfile()) return false;
            gui_.Log("Configuration saved");
            return true;
        case Answer::Cancel:
            return false;
        default:
            return true;
    }
}

bool ProfileForm::ResetRun() {
    StatusUpdate u = ProgressReset();
    u.quit = 0;  // a reset also withdraws a pending stop request
    const std::string cause = WriteImpossible(gui_.ProfilePath());
    if (cause.empty() && WriteStatus(gui_.ProfilePath(), u)) return true;
    gui_.Tell("Couldn't reset the analysis: writing the status of '" + gui_.ProfilePath() + "' failed" +
              (cause.empty() ? std::string("!") : " (" + cause + ")!"));
    return false;
}

void ProfileForm::CommitSampleSource() {
    // Typing passes through many texts; only the one the analyst leaves the field with counts, and only
    // when it differs from the source the run was made for.
    const std::string text = gui_.view.Text(C::MainSource);
    if (text == gui_.state.knownSampleSource) return;
    gui_.state.knownSampleSource = text;
    // A profile not written yet ("Save configuration as ..." to a new name) has no run to reset.
    if (!RegularFileExists(gui_.ProfilePath())) return;
    if (ResetRun()) gui_.Log("Sample-Source changed => Analysis resetted");
    RefreshStatus();
}

}  // namespace sandock::gui
