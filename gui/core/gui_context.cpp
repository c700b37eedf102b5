// The GuiContext's shared acts and the real Services.
#include "sandock/gui/gui_context.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "sandock/gui/file_locks.h"
#include "sandock/gui/profile_controls.h"
#include "sandock/gui/vbox.h"
#include "sandock/gui/worker_probe.h"
#include "sandock/online_check.h"
#include "sandock/process.h"
#include "sandock/runlog.h"
#include "sandock/text.h"

namespace sandock::gui {

using C = ControlId;

Services Services::Real() {
    Services s;
    s.isWorkerRunning = [](const std::string& dir, const std::string& profile) {
        return IsWorkerRunning(dir, profile);
    };
    s.onlineCheck = [] { return OnlineCheck(); };
    s.startWorker = [](const std::vector<std::string>& argv) {
        if (access(argv[0].c_str(), X_OK) != 0) return false;
        SpawnOptions options;
        options.detach = true;
        options.nullStdout = true;
        return static_cast<bool>(Spawn(argv, options));
    };
    // Detected once per process: the client is slow to start and does not change under a running GUI.
    auto generation = std::make_shared<std::optional<int>>();
    s.virtualBoxGeneration = [generation] {
        if (!*generation) *generation = DetectVirtualBoxGeneration();
        return **generation;
    };
    s.listVirtualMachines = [] { return ListVirtualMachines(); };
    s.workerProgram = OwnDirectory() + "sandock-cpr";
    return s;
}

GuiContext::GuiContext(View& v, Prompter& p, Services s) : view(v), prompter(p), services(std::move(s)) {
    state.profileDirectory = ProfileDirectory();
}

void GuiContext::Tell(const std::string& text) {
    prompter.Ask("Sandock", text, Buttons::Ok);
}

void GuiContext::Log(const std::string& message) {
    // The run log lives beside the profile; in a directory that cannot take its lock, writing would only
    // wait for the lock module's give-up time.
    if (LockImpossible(ProfilePath()).empty() && WriteRunLog(ProfilePath(), message)) return;
    std::fprintf(stderr, "sandock-gui: couldn't write the run log of '%s': %s\n", ProfilePath().c_str(),
                 message.c_str());
}

bool GuiContext::WorkerRunning() {
    return services.isWorkerRunning && services.isWorkerRunning(state.profileDirectory, state.currentProfile);
}

std::string GuiContext::Fingerprint() const {
    std::string fp;
    auto add = [&](const std::string& s) {
        fp += s;
        fp += '\x01';
    };
    // Entries tell their changes through events; check boxes and editors are compared here.
    for (const ProfileControl& c : kProfileControls) {
        if (c.kind == ControlKind::Flag)
            add(view.Checked(c.control) ? "1" : "0");
        else if (c.kind == ControlKind::Lines)
            add(view.Text(c.control));
    }
    // The sample-type editors and the choice of VM product, which no key holds.
    add(view.Text(C::TypScript));
    add(view.Text(C::TypSuffix));
    add(view.Text(C::GenVmSolution));
    return fp;
}

void GuiContext::SetModified() {
    state.profileModified = true;
    const std::string title = view.Title(WindowId::Main);
    if (title.find("*]") == std::string::npos) view.SetTitle(WindowId::Main, ReplaceAll(title, "]", "*]"));
}

void GuiContext::UpdateTitle() {
    view.SetTitle(WindowId::Main, "Sandock " SANDOCK_VERSION " [" + state.currentProfile + "]");
}

void GuiContext::SetField(ControlId field, const std::string& text) {
    if (view.Text(field) == text) return;
    view.SetText(field, text);
    SetModified();
}

}  // namespace sandock::gui
