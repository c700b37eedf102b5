// What every window controller of sandock-gui works over: the View and the Prompter, the system's
// Services, the program state, and the few acts all windows share (telling the user, the run log, the
// profile's "changed" mark in the main window's title).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// The window controllers hold it by reference; GuiApp owns it.
struct GuiContext {
    GuiContext(View& view, Prompter& prompter, Services services);
    GuiContext(const GuiContext&) = delete;
    GuiContext& operator=(const GuiContext&) = delete;

    std::string ProfilePath() const { return state.profileDirectory + state.currentProfile; }
    // A message box with OK.
    void Tell(const std::string& text);
    // A line of the run log beside the profile (on the standard error when it cannot be written).
    void Log(const std::string& message);
    bool WorkerRunning();

    // The "changed" mark. Entries tell their changes through events; check boxes and editors are compared
    // through the fingerprint.
    std::string Fingerprint() const;
    void TakeFingerprint() { state.configFingerprint = Fingerprint(); }
    // Every change of a value the profile holds: sets profileModified and the "*" of the title.
    void SetModified();
    void UpdateTitle();
    // Sets a field of the profile as the user would (choosers, wizard): the profile counts as changed.
    void SetField(ControlId field, const std::string& text);

    View& view;
    Prompter& prompter;
    Services services;
    GuiState state;
    // The wait requester; the toolkit wires its window callbacks.
    WaitRequester wait;
};

}  // namespace sandock::gui
