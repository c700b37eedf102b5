// The GUI settings file and the File menu: New, Open, Save, Save as, Revert, and the tooltip switch.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "sandock/default_profile.h"
#include "sandock/fs.h"
#include "sandock/gui/app.h"
#include "sandock/gui/file_locks.h"
#include "sandock/gui/profile_list.h"
#include "sandock/gui/tooltips.h"
#include "sandock/lockfile.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "sandock/temp_files.h"

namespace sandock::gui {

namespace {

using C = ControlId;

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Profile management

bool GuiApp::CheckProfileDirectory() {
    // A directory that could not be created is told below, with the cause the lock test finds.
    (void)EnsureProfileDirectory();
    const std::string cause = LockImpossible(state_.profileDirectory);
    state_.profileDirectoryWritable = cause.empty();
    // What a killed GUI or worker left half-written; the count is of no interest here.
    if (state_.profileDirectoryWritable) (void)RemoveStaleTempFiles(state_.profileDirectory);
    if (!cause.empty())
        Tell("The profile directory '" + state_.profileDirectory +
             "' cannot be written: configurations can neither be saved nor analyses be started.\n(" + cause +
             ")\nThe configuration is shown as read without its lock.");
    return state_.profileDirectoryWritable;
}

bool GuiApp::ReadSettings() {
    const std::string path = state_.profileDirectory + kGuiSettingsFile;
    auto lock = LockFor(path);
    Profile p;
    // Without the file the defaults apply. A directory that cannot take the lock is read without it: the
    // file is only ever replaced whole, and the remembered profile must not turn into the default one.
    if ((!lock && LockImpossible(path).empty()) || !p.Open(path)) p.OpenText("");
    p.SelectGroup("");
    std::string name = p.ReadText("actual_configurationfile", kDefaultProfileName);
    // A damaged settings file must not point outside the profile directory.
    if (!ProfileNameAcceptable(name)) name = kDefaultProfileName;
    state_.currentProfile = name;
    state_.logReadOffset = 0;
    state_.showTooltips = static_cast<int>(p.ReadNumber("show_tooltips", 1));
    return lock != nullptr || !LockImpossible(path).empty();
}

bool GuiApp::WriteSettings() {
    const std::string path = state_.profileDirectory + kGuiSettingsFile;
    bool written = false;
    std::string cause = "it could not be written";
    if (auto lock = LockFor(path); !lock) {
        cause = LockFailure(path);
    } else {
        Profile p;
        if (!p.Open(path)) p.OpenText("");
        p.SelectGroup("");
        p.WriteText("actual_configurationfile", state_.currentProfile);
        p.WriteNumber("show_tooltips", state_.showTooltips);
        written = p.Close() || WriteProfileFile(path, p.Serialize());
    }
    if (!written) Tell("Couldn't write the settings file '" + path + "'!\n(" + cause + ")");
    return written;
}

bool GuiApp::SwitchProfile(const std::string& name) {
    state_.currentProfile = name;
    state_.logReadOffset = 0;
    return WriteSettings();
}

void GuiApp::ApplyTooltips() {
    const bool on = state_.showTooltips != 0;
    view_.SetMenuText(MenuId::Tooltips, std::string(TooltipMenuText(on)));
    for (const Tooltip& t : Tooltips()) {
        view_.SetTooltip(t.control, on ? t.text : std::string());
        // The progress place stays hidden; the strip drawn over it is what the pointer rests on.
        if (t.control == C::MainProgress) view_.SetTooltip(C::MainStrip, on ? t.text : std::string());
    }
}

void GuiApp::MenuTooltips() {
    state_.showTooltips = state_.showTooltips ? 0 : 1;
    ApplyTooltips();
    (void)WriteSettings();  // tells the user on failure
}

void GuiApp::MenuSave() {
    if (SaveProfile()) Log("Configuration saved");
}

std::string GuiApp::AskProfileName(const std::string& prompt, const std::string& proposal) {
    const std::string answer = prompter_.Input("Sandock", prompt, proposal);
    if (answer.empty()) return "";
    if (!ProfileNameAcceptable(answer)) {
        prompter_.Ask("Sandock", "Filename includes characters not supported by the filesystem!",
                      Buttons::Ok);
        return "";
    }
    const std::string name = answer + ".pref";
    if (RegularFileExists(state_.profileDirectory + name) &&
        prompter_.Ask("Sandock", "This file already exists. Overwrite?", Buttons::YesNoCancel) != Answer::Yes)
        return "";
    return name;
}

void GuiApp::MenuSaveAs() {
    const std::string name = AskProfileName("Enter a name (without any suffix) to save to:",
                                            SaveAsProposal(state_.currentProfile));
    if (name.empty()) return;
    // The windows keep their content; only the name changes, and only once the new file is written.
    const std::string oldName = state_.currentProfile;
    const int64_t oldOffset = state_.logReadOffset;
    state_.currentProfile = name;
    state_.logReadOffset = 0;
    if (!SaveProfile()) {
        state_.currentProfile = oldName;
        state_.logReadOffset = oldOffset;
        UpdateTitle();
        SetModified();
        return;
    }
    (void)WriteSettings();  // on failure the next start opens the old name; the user was told
    (void)LoadProfile();    // tells the user what failed
}

void GuiApp::MenuOpen() {
    if (!SavePrompt()) return;
    std::string list;
    {
        // Without the lock the list is still read: profiles are only ever replaced whole.
        auto lock = LockFor(ProfilePath());
        list = BuildProfileList(state_.profileDirectory);
    }
    const std::string chosen = prompter_.List(
        "Sandock", "Select a configuration to open:", "File|Description", "150|400", list, WindowId::Main);
    if (chosen.empty()) return;
    SwitchProfile(chosen.substr(0, chosen.find('|')) + ".pref");
    (void)LoadProfile();  // tells the user what failed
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
            // Without the lock the list is still read: profiles are only ever replaced whole.
            auto lock = LockFor(ProfilePath());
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

    const std::string name =
        AskProfileName("Enter a name (without any suffix) for the new configuration:", "New");
    if (name.empty()) return;

    const std::string target = state_.profileDirectory + name;
    if (const std::string cause = WriteImpossible(target); !cause.empty()) {
        Tell("Couldn't create the configuration file '" + target + "'!\n(" + cause + ")");
        return;
    }
    bool created = true;
    switch (kind) {
        case Empty:
            created = static_cast<bool>(WriteFileReplacing(target, "[status]\n"));
            break;
        case Builtin:
            created = static_cast<bool>(WriteFileReplacing(target, kDefaultProfile));
            break;
        default:
            if (source != name) {
                const IoResult<std::string> bytes = ReadWholeFile(state_.profileDirectory + source);
                created = bytes && WriteFileReplacing(target, *bytes);
            }
            break;
    }
    if (!created) {
        Tell("Couldn't create the configuration file '" + target + "'!");
        return;
    }
    SwitchProfile(name);
    (void)LoadProfile();  // tells the user what failed
    if (SaveProfile()) Log("Configuration saved");
}

void GuiApp::MenuRevert() {
    if (prompter_.Ask("Sandock", "Do you really want to discard all changes since the last save?",
                      Buttons::YesNoCancel) == Answer::Yes)
        (void)LoadProfile();  // tells the user what failed
}

}  // namespace sandock::gui
