// The log view's cost on a long run log: the GUI starting on a profile whose log has 1 000 000 lines, on
// the headless view (the rows it would show are the same). Goal: shown in < 0.5 s with < 40 MB extra.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sandock/gui/app.h"
#include "sandock/gui/memory_view.h"

using namespace sandock::gui;

namespace {

// Prompter that answers every question with Cancel or an empty string, so Startup never waits for
// input.
class SilentPrompter : public Prompter {
  public:
    Answer Ask(const std::string&, const std::string&, Buttons) override { return Answer::Cancel; }
    std::string Input(const std::string&, const std::string&, const std::string&) override { return ""; }
    std::string List(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, WindowId) override {
        return "";
    }
    std::string ChooseFile(const std::string&, const std::string&) override { return ""; }
    std::string ChooseFolder(const std::string&, const std::string&) override { return ""; }
};

// ru_maxrss is the peak resident size, in KiB on Linux. Only growth of that peak during Startup
// shows in the difference.
long PeakKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    // The line count comes from the first argument and defaults to 1000000.
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    char tmpl[] = "/tmp/sandock-log-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string home = tmpl;
    // HOME points at the fresh temporary folder, so the GUI finds the written log under .sandock
    // there and reads nothing of the user's.
    setenv("HOME", home.c_str(), 1);
    const std::string dir = home + "/.sandock/";
    mkdir(dir.c_str(), 0700);
    {
        std::ofstream log(dir + "default.pref.log");
        for (long i = 1; i <= lines; ++i)
            log << "2026/12/13 - 10:00:00 | /srv/samples/sample-" << i << ".exe: done as exe\n";
        // The stream is checked after all writes, and a failed write ends the run with exit code
        // 1.
        if (!log) return 1;
    }
    MemoryView view;
    SilentPrompter prompter;
    Services services;
    // No worker ever counts as running.
    services.isWorkerRunning = [](const std::string&, const std::string&) { return false; };
    GuiApp app(view, prompter, services);

    const long before = PeakKiB();
    const auto start = std::chrono::steady_clock::now();
    app.Startup();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long extra = PeakKiB() - before;
    std::printf("%ld log lines: %d rows shown in %.3f s, %.1f MB extra peak memory\n", lines,
                view.ListCount(ControlId::MainLog), seconds, static_cast<double>(extra) / 1024.0);
    std::filesystem::remove_all(home);
    // The run passes when the list shows min(lines, kLogRowLimit) rows. The time and memory goals
    // are only printed, never checked.
    return view.ListCount(ControlId::MainLog) == static_cast<int>(std::min<long>(lines, kLogRowLimit)) ? 0
                                                                                                       : 1;
}
