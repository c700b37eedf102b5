// The profile form and the File menu: the profile file and the windows' content (every key's control, the
// run's "[status]" in the main window), the GUI settings file "sandock.dat", New / Open / Save / Save as /
// Revert, the tooltip switch and the profile-directory check.
#pragma once

#include <string>

#include "sandock/gui/gui_context.h"
#include "sandock/gui/type_editor.h"

namespace sandock::gui {

class ProfileForm {
  public:
    ProfileForm(GuiContext& gui, TypeEditor& types) : gui_(gui), types_(types) {}

    // A control event of the "General Settings" tab (the folder choosers, the sample-name filter); false
    // when the control is none of them.
    bool HandleControl(const Event& event);
    // New, Open, Save, Save as, Revert and the tooltip switch; false for the other items.
    bool HandleMenu(MenuId menu);

    // Shows every value of the profile (creating it from the defaults when missing). False when the file
    // could not be read or created; the user was told.
    [[nodiscard]] bool LoadProfile();
    // Shows the run's "[status]" (progress, actual sample); false when the file could not be read.
    bool RefreshStatus();
    [[nodiscard]] bool SaveProfile();
    bool SavePrompt();  // false: cancel
    // The sample source as the analyst left the field (focus out, Save, START, chooser): when it differs
    // from the source the run was made for, the run's progress is reset once.
    void CommitSampleSource();
    // Resets the run's progress in "[status]"; false when it could not be written (told).
    [[nodiscard]] bool ResetRun();

    // The GUI settings file.
    [[nodiscard]] bool ReadSettings();
    [[nodiscard]] bool WriteSettings();
    bool SwitchProfile(const std::string& name);
    // The profile directory can take new files (checked at start-up); the user was told when not.
    bool CheckProfileDirectory();

    // The File menu and the tooltip switch of the Help menu.
    void MenuNew();
    void MenuOpen();
    void MenuSave();
    void MenuSaveAs();
    void MenuRevert();
    void MenuTooltips();
    void ApplyTooltips();

  private:
    void DrawProgress(double max, double act);
    // Asks for a profile name as the user types it (no suffix): the file name with ".pref", or empty when
    // the user cancelled, the name is unusable (told) or an existing file is not to be overwritten.
    std::string AskProfileName(const std::string& prompt, const std::string& proposal);

    GuiContext& gui_;
    TypeEditor& types_;
};

}  // namespace sandock::gui
