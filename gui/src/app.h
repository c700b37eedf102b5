// The logic of sandock-gui: program state, the body of the one event loop, loading and saving profiles,
// analysis control and profile management. Works on a View and a Prompter only, so it runs headless in
// tests exactly as under GTK.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "requester.h"
#include "sandock/version.h"
#include "view.h"

namespace sandock::gui {

inline constexpr const char* kGuiSettingsFile = "sandock.dat";
inline constexpr const char* kDefaultProfileName = "default.pref";
inline constexpr int kGuiBuild = version::kGuiBuild;
inline constexpr size_t kLogRowLimit = 10000;

// One "[type-NAME]" section as the GUI edits it.
struct SampleType {
    std::string section;  // "type-" + name
    std::string name;
    int active = 0;
    std::string description;
    std::string override_suffix;
    std::string regex_equ;
    std::string regex_not;
    std::string file_tool;
    int32_t timeout_result = 0;
    int32_t timeout_sample = 0;
    int32_t timeout_sample_plus = 0;
    std::vector<std::string> suffixes;
    std::vector<std::string> script;
};

struct GuiState {
    std::string profileDirectory;  // with trailing "/"
    std::string currentProfile = kDefaultProfileName;
    int showTooltips = 1;
    bool profileModified = false;
    std::string configFingerprint;
    std::string knownSampleSource;
    int64_t logReadOffset = 0;
    std::vector<SampleType> sampleTypes;
    int selectedType = -1;
    bool quitRequested = false;
};

// What the logic needs from the operating system; tests replace single entries.
struct Services {
    std::function<bool(const std::string& profileDirectory, const std::string& profile)> isWorkerRunning;
    std::function<bool()> onlineCheck;
    // Starts the worker detached; false when it could not be started.
    std::function<bool(const std::vector<std::string>& argv)> startWorker;
    std::function<int()> virtualBoxGeneration;
    std::string workerProgram;  // full path of sandock-cpr

    static Services Real();
};

class GuiApp;

// Where the second GUI module (sample-type editor, check, VM wizard, previews and tooltips, resizing)
// hooks in. Every hook may be empty.
struct Hooks {
    // Called once after the windows exist and before the profile is loaded (resize registrations).
    std::function<void(GuiApp&)> startup;
    // Events this module does not handle itself (Sample-Types tab, "Check", preview buttons, F1, VM
    // chooser, "About ..."). Runs in the dispatch step of the loop.
    std::function<void(GuiApp&, const Event&)> dispatch;
    // After every event, last step of the loop (the resize module).
    std::function<void(GuiApp&, const Event&)> afterEvent;
    // Applies the tooltip flag (tooltip texts and the Help menu item's text).
    std::function<void(GuiApp&, bool on)> applyTooltips;
    // Picture window: 0 splash, 1 About.
    std::function<void(GuiApp&, int mode)> pictureWindow;
};

class GuiApp {
  public:
    GuiApp(View& view, Prompter& prompter, Services services, Hooks hooks = {});

    View& view() { return view_; }
    Prompter& prompter() { return prompter_; }
    GuiState& state() { return state_; }
    const GuiState& state() const { return state_; }
    Hooks& hooks() { return hooks_; }
    // The wait requester; the toolkit wires its window callbacks.
    WaitRequester& waitRequester() { return wait_; }

    std::string ProfilePath() const { return state_.profileDirectory + state_.currentProfile; }

    // Start-up steps after both windows exist: control states, settings, profile, restore, first refresh.
    void Startup();
    // One loop iteration after the wait: change detection, dispatch, sample-source watch, after-event hook.
    void HandleEvent(const Event& event);
    bool QuitRequested() const { return state_.quitRequested; }

    // Profiles.
    void LoadProfile(bool full);
    bool SaveProfile();
    bool SavePrompt();  // false: cancel
    std::string Fingerprint() const;
    void TakeFingerprint() { state_.configFingerprint = Fingerprint(); }
    void SetModified();  // adding or removing a sample-type
    void UpdateTitle();
    void SampleSourceWatch();

    // Analysis control.
    void StatusRefresh();
    void RefreshLogView();
    void SetRunControls(bool workerRunning);
    void DrawProgress(double max, double act);
    void StartWorker();
    void StopRequest();
    void ResetRequest();
    void SourceChooser();
    void QuitProcedure();
    bool WorkerRunning();

    // Profile management.
    void ReadSettings();
    void WriteSettings();
    void SwitchProfile(const std::string& name);
    void MenuNew();
    void MenuOpen();
    void MenuSave();
    void MenuSaveAs();
    void MenuRevert();
    void MenuTooltips();
    void ApplyTooltips();

    void Log(const std::string& message);

  private:
    void Dispatch(const Event& event);
    void ControlHandler(const Event& event);
    void MenuHandler(const Event& event);
    void ResetRun();
    void LoadSampleTypesIntoView();
    void ClearTypeDetails();
    bool AskOverwrite(const std::string& name);

    View& view_;
    Prompter& prompter_;
    Services services_;
    Hooks hooks_;
    GuiState state_;
    WaitRequester wait_;
};

}  // namespace sandock::gui
