// The profile form's controls of the "General Settings" tab, the GUI settings file and the File menu: New,
// Open, Save, Save as, Revert, and the tooltip switch.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "sandock/default_profile.h"
#include "sandock/fs.h"
#include "sandock/gui/file_locks.h"
#include "sandock/gui/input_text.h"
#include "sandock/gui/profile_form.h"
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

bool ProfileForm::HandleControl(const Event& event) {
    const bool click = event.sub == ControlEvent::Clicked;
    switch (event.control) {
        case C::GenResultsChooser:
        case C::GenFtpChooser:
            if (click) {
                const ControlId field = event.control == C::GenResultsChooser ? C::GenResults : C::GenFtp;
                const char* title = event.control == C::GenResultsChooser ? "Select results-directory"
                                                                          : "Select FTP-directory";
                std::string path = gui_.prompter.ChooseFolder(title, gui_.view.Text(field));
                if (!path.empty()) gui_.SetField(field, path);
            }
            return true;
        case C::GenSampleName:
            if (event.sub == ControlEvent::Changed)
                FilterCharacters(gui_.view, C::GenSampleName, "a-zA-Z0-9_");
            return true;
        default:
            return false;
    }
}

bool ProfileForm::HandleMenu(MenuId menu) {
    switch (menu) {
        case MenuId::New:
            MenuNew();
            return true;
        case MenuId::Open:
            MenuOpen();
            return true;
        case MenuId::Save:
            MenuSave();
            return true;
        case MenuId::SaveAs:
            MenuSaveAs();
            return true;
        case MenuId::Revert:
            MenuRevert();
            return true;
        case MenuId::Tooltips:
            MenuTooltips();
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Profile management

bool ProfileForm::CheckProfileDirectory() {
    // A directory that could not be created is told below, with the cause the lock test finds.
    (void)EnsureProfileDirectory();
    const std::string cause = LockImpossible(gui_.state.profileDirectory);
    gui_.state.profileDirectoryWritable = cause.empty();
    // What a killed GUI or worker left half-written; the count is of no interest here.
    if (gui_.state.profileDirectoryWritable) (void)RemoveStaleTempFiles(gui_.state.profileDirectory);
    if (!cause.empty())
        gui_.Tell("The profile directory '" + gui_.state.profileDirectory +
                  "' cannot be written: configurations can neither be saved nor analyses be started.\n(" +
                  cause + ")\nThe configuration is shown as read without its lock.");
    return gui_.state.profileDirectoryWritable;
}

bool ProfileForm::ReadSettings() {
    const std::string path = gui_.state.profileDirectory + kGuiSettingsFile;
    auto lock = LockFor(path);
    Profile p;
    // Without the file the defaults apply. A directory that cannot take the lock is read without it: the
    // file is only ever replaced whole, and the remembered profile must not turn into the default one.
    if ((!lock && LockImpossible(path).empty()) || !p.Open(path)) p.OpenText("");
    p.SelectGroup("");
    std::string name = p.ReadText("actual_configurationfile", kDefaultProfileName);
    // A damaged settings file must not point outside the profile directory.
    if (!ProfileNameAcceptable(name)) name = kDefaultProfileName;
    gui_.state.currentProfile = name;
    gui_.state.logReadOffset = 0;
    gui_.state.showTooltips = static_cast<int>(p.ReadNumber("show_tooltips", 1));
    return lock != nullptr || !LockImpossible(path).empty();
}

bool ProfileForm::WriteSettings() {
    const std::string path = gui_.state.profileDirectory + kGuiSettingsFile;
    bool written = false;
    std::string cause = "it could not be written";
    if (auto lock = LockFor(path); !lock) {
        cause = LockFailure(path);
    } else {
        Profile p;
        if (!p.Open(path)) p.OpenText("");
        p.SelectGroup("");
        p.WriteText("actual_configurationfile", gui_.state.currentProfile);
        p.WriteNumber("show_tooltips", gui_.state.showTooltips);
        written = p.Close() || WriteProfileFile(path, p.Serialize());
    }
    if (!written) gui_.Tell("Couldn't write the settings file '" + path + "'!\n(" + cause + ")");
    return written;
}

bool ProfileForm::SwitchProfile(const std::string& name) {
    gui_.state.currentProfile = name;
    gui_.state.logReadOffset = 0;
    return WriteSettings();
}

void ProfileForm::ApplyTooltips() {
    const bool on = gui_.state.showTooltips != 0;
    gui_.view.SetMenuText(MenuId::Tooltips, std::string(TooltipMenuText(on)));
    for (const Tooltip& t : Tooltips()) {
        gui_.view.SetTooltip(t.control, on ? t.text : std::string());
        // The progress place stays hidden; the strip drawn over it is what the pointer rests on.
        if (t.control == C::MainProgress) gui_.view.SetTooltip(C::MainStrip, on ? t.text : std::string());
    }
}

void ProfileForm::MenuTooltips() {
    gui_.state.showTooltips = gui_.state.showTooltips ? 0 : 1;
    ApplyTooltips();
    (void)WriteSettings();  // tells the user on failure
}

void ProfileForm::MenuSave() {
    if (SaveProfile()) gui_.Log("Configuration saved");
}

std::string ProfileForm::AskProfileName(const std::string& prompt, const std::string& proposal) {
    const std::string answer = gui_.prompter.Input("Sandock", prompt, proposal);
    if (answer.empty()) return "";
    if (!ProfileNameAcceptable(answer)) {
        gui_.prompter.Ask("Sandock", "Filename includes characters not supported by the filesystem!",
                          Buttons::Ok);
        return "";
    }
    const std::string name = answer + ".pref";
    if (RegularFileExists(gui_.state.profileDirectory + name) &&
        gui_.prompter.Ask("Sandock", "This file already exists. Overwrite?", Buttons::YesNoCancel) !=
            Answer::Yes)
        return "";
    return name;
}

void ProfileForm::MenuSaveAs() {
    const std::string name = AskProfileName("Enter a name (without any suffix) to save to:",
                                            SaveAsProposal(gui_.state.currentProfile));
    if (name.empty()) return;
    // The windows keep their content; only the name changes, and only once the new file is written.
    const std::string oldName = gui_.state.currentProfile;
    const int64_t oldOffset = gui_.state.logReadOffset;
    gui_.state.currentProfile = name;
    gui_.state.logReadOffset = 0;
    if (!SaveProfile()) {
        gui_.state.currentProfile = oldName;
        gui_.state.logReadOffset = oldOffset;
        gui_.UpdateTitle();
        gui_.SetModified();
        return;
    }
    (void)WriteSettings();  // on failure the next start opens the old name; the user was told
    (void)LoadProfile();    // tells the user what failed
}

void ProfileForm::MenuOpen() {
    if (!SavePrompt()) return;
    std::string list;
    {
        // Without the lock the list is still read: profiles are only ever replaced whole.
        auto lock = LockFor(gui_.ProfilePath());
        list = BuildProfileList(gui_.state.profileDirectory);
    }
    const std::string chosen = gui_.prompter.List(
        "Sandock", "Select a configuration to open:", "File|Description", "150|400", list, WindowId::Main);
    if (chosen.empty()) return;
    SwitchProfile(chosen.substr(0, chosen.find('|')) + ".pref");
    (void)LoadProfile();  // tells the user what failed
}

void ProfileForm::MenuNew() {
    if (!SavePrompt()) return;
    const std::string method = gui_.prompter.List(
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
            auto lock = LockFor(gui_.ProfilePath());
            list = BuildProfileList(gui_.state.profileDirectory);
        }
        const std::string chosen =
            gui_.prompter.List("Sandock", "Select a configuration-file to copy:", "File|Description",
                               "150|400", list, WindowId::Main);
        // Cancelling the file list ends the command, like every other empty answer.
        if (chosen.empty()) return;
        source = chosen.substr(0, chosen.find('|')) + ".pref";
    } else if (kind == DefaultFile) {
        source = kDefaultProfileName;
    } else if (kind == Loaded) {
        source = gui_.state.currentProfile;
    }

    const std::string name =
        AskProfileName("Enter a name (without any suffix) for the new configuration:", "New");
    if (name.empty()) return;

    const std::string target = gui_.state.profileDirectory + name;
    if (const std::string cause = WriteImpossible(target); !cause.empty()) {
        gui_.Tell("Couldn't create the configuration file '" + target + "'!\n(" + cause + ")");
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
                const IoResult<std::string> bytes = ReadWholeFile(gui_.state.profileDirectory + source);
                created = bytes && WriteFileReplacing(target, *bytes);
            }
            break;
    }
    if (!created) {
        gui_.Tell("Couldn't create the configuration file '" + target + "'!");
        return;
    }
    SwitchProfile(name);
    (void)LoadProfile();  // tells the user what failed
    if (SaveProfile()) gui_.Log("Configuration saved");
}

void ProfileForm::MenuRevert() {
    if (gui_.prompter.Ask("Sandock", "Do you really want to discard all changes since the last save?",
                          Buttons::YesNoCancel) == Answer::Yes)
        (void)LoadProfile();  // tells the user what failed
}

}  // namespace sandock::gui
