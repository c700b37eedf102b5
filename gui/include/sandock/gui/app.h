// The logic of sandock-gui: program state, the body of the one event loop, loading and saving profiles,
// analysis control and profile management. Works on a View and a Prompter only, so it runs headless in
// tests exactly as under GTK.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sandock/gui/autosize.h"
#include "sandock/gui/requester.h"
#include "sandock/gui/sample_types.h"
#include "sandock/gui/view.h"
#include "sandock/profile_store.h"
#include "sandock/version.h"

namespace sandock::gui {

inline constexpr const char* kGuiSettingsFile = "sandock.dat";
inline constexpr const char* kDefaultProfileName = "default.pref";
inline constexpr int kGuiBuild = version::kGuiBuild;
inline constexpr size_t kLogRowLimit = 10000;
inline constexpr std::string_view kOnlineCheckWaitText = "Checking the connection to the Internet ...";

struct GuiState {
    std::string profileDirectory;  // with trailing "/"
    std::string currentProfile = kDefaultProfileName;
    int showTooltips = 1;
    bool profileModified = false;
    std::string configFingerprint;
    std::string knownSampleSource;
    int64_t logReadOffset = 0;
    std::vector<SampleTypeSection> sampleTypes;
    int selectedType = -1;
    bool quitRequested = false;
    bool profileDirectoryWritable = true;
    // The profile's bytes up to its "[status]" header as last loaded or saved: a change on disk by
    // another program is shown.
    std::string diskConfiguration;
};

// What the logic needs from the operating system; tests replace single entries.
struct Services {
    std::function<bool(const std::string& profileDirectory, const std::string& profile)> isWorkerRunning;
    std::function<bool()> onlineCheck;
    // Starts the worker detached; false when it could not be started.
    std::function<bool(const std::vector<std::string>& argv)> startWorker;
    // The VirtualBox client's generation (0: none) and what it lists as machines.
    std::function<int()> virtualBoxGeneration;
    std::function<std::string()> listVirtualMachines;
    std::string workerProgram;  // full path of sandock-cpr

    static Services Real();
};

class GuiApp {
  public:
    GuiApp(View& view, Prompter& prompter, Services services);
    ~GuiApp();

    View& view() { return view_; }
    Prompter& prompter() { return prompter_; }
    GuiState& state() { return state_; }
    const GuiState& state() const { return state_; }
    // The wait requester; the toolkit wires its window callbacks.
    WaitRequester& waitRequester() { return wait_; }
    Autosize* autosize() { return autosize_.get(); }

    std::string ProfilePath() const { return state_.profileDirectory + state_.currentProfile; }

    // app.cpp: start-up (after both windows exist), one loop iteration after the wait, quitting.
    void Startup();
    void HandleEvent(const Event& event);
    bool QuitRequested() const { return state_.quitRequested; }
    void QuitProcedure();

    // profile_form.cpp: the profile file and the windows' content.
    // Shows every value of the profile (creating it from the defaults when missing). False when the file
    // could not be read or created; the user was told.
    [[nodiscard]] bool LoadProfile();
    // Shows the run's "[status]" (progress, actual sample); false when the file could not be read.
    bool RefreshStatus();
    [[nodiscard]] bool SaveProfile();
    bool SavePrompt();  // false: cancel
    std::string Fingerprint() const;
    void TakeFingerprint() { state_.configFingerprint = Fingerprint(); }
    // Every change of a value the profile holds: sets ProfileModified and the "*" of the title.
    void SetModified();
    void UpdateTitle();
    // The sample source as the analyst left the field (focus out, Save, START, chooser): when it differs
    // from the source the run was made for, the run's progress is reset once.
    void CommitSampleSource();

    // run_control.cpp: status, log view, START/STOP/RESET and the sample-source chooser.
    void StatusRefresh();
    void RefreshLogView();
    void SetRunControls(bool workerRunning);
    void DrawProgress(double max, double act);
    void StartWorker();
    void StopRequest();
    void ResetRequest();
    void SourceChooser();
    bool WorkerRunning();
    void Log(const std::string& message);

    // profile_menu.cpp: the GUI settings file and the File menu.
    [[nodiscard]] bool ReadSettings();
    [[nodiscard]] bool WriteSettings();
    bool SwitchProfile(const std::string& name);
    void MenuNew();
    void MenuOpen();
    void MenuSave();
    void MenuSaveAs();
    void MenuRevert();
    void MenuTooltips();
    void ApplyTooltips();
    // The profile directory can take new files (checked at start-up); the user was told when not.
    bool CheckProfileDirectory();

    // type_editor.cpp: the "Sample-Types" tab.
    void SelectType(const Event& event);
    void ShowRecord();
    void FileToolEvent();
    void AddType();
    void RemoveType();
    void DetailEvent(ControlId control);

    // check_handler.cpp: "Check".
    bool Check();
    // preview_handler.cpp: preview of an editor, or of the focused control for ControlId::None.
    void Preview(ControlId editor);
    // vm_wizard.cpp.
    void VmWizard();
    // window_resizing.cpp: the automatic resizing.
    void StartResizing();
    void Resize(const Event& event);

  private:
    void Dispatch(const Event& event);
    void ControlHandler(const Event& event);
    void MenuHandler(const Event& event);
    [[nodiscard]] bool ResetRun();
    [[nodiscard]] bool WriteQuitRequest(const StatusUpdate& update);
    bool OnlineCheckWithWaitWindow();
    void LoadSampleTypesIntoView();
    void ClearTypeDetails();
    // Asks for a profile name as the user types it (no suffix): the file name with ".pref", or empty when
    // the user cancelled, the name is unusable (told) or an existing file is not to be overwritten.
    std::string AskProfileName(const std::string& prompt, const std::string& proposal);
    void Tell(const std::string& text);
    // Sets a field of the profile as the user would (choosers, wizard): the profile counts as changed.
    void SetField(ControlId field, const std::string& text);

    View& view_;
    Prompter& prompter_;
    Services services_;
    GuiState state_;
    WaitRequester wait_;
    std::unique_ptr<AutosizeHost> autosizeHost_;
    std::unique_ptr<Autosize> autosize_;
};

}  // namespace sandock::gui
