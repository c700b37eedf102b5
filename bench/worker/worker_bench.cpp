// Benchmark of sandock-cpr around the VM cycle, with an instant fake VM and an instant simulated
// Proband, and of counting and fast-forwarding a large sample source.
//
//   worker_bench [analyses] [files] [done]   (defaults: 10 analyses, 10000 files, 2000 done samples)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "simulated_guest.h"

using namespace sandock::simulated_guest;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs the worker to its end; returns the wall time and the worker's peak resident size (KiB).
struct Measured {
    double seconds = 0;
    long workerKiB = 0;
};

Measured RunMeasured(Sandbox& box, const std::string& profile) {
    Measured m;
    auto start = Clock::now();
    pid_t pid = box.StartWorker({profile});
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    m.seconds = Seconds(Clock::now() - start);
    m.workerKiB = usage.ru_maxrss;
    return m;
}

// CPU seconds of a running process (user + system), or of its ended and reaped children.
double CpuSeconds(pid_t pid, bool children) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    double ticks = 0;
    // Fields after the name: state is 3; utime 14, stime 15, cutime 16, cstime 17.
    for (int i = 3; i <= 17 && in >> field; ++i) {
        if ((!children && (i == 14 || i == 15)) || (children && (i == 16 || i == 17)))
            ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    int analyses = argc > 1 ? std::atoi(argv[1]) : 10;
    int files = argc > 2 ? std::atoi(argv[2]) : 10000;
    int doneSamples = argc > 3 ? std::atoi(argv[3]) : 2000;

    // Each analysis waits at least one 1 s poll for the start marker, one for the ready marker, one
    // while watching the stop command and one while watching the revert command.
    const double floor = 4.0;
    ::setenv("BENCH_PROBAND", SANDOCK_FAKE_DIR "/proband_sim.py", 1);
    for (bool minimal : {false, true}) {
        if (analyses <= 0) break;
        Sandbox box;
        box.SetProband("normal", 0.0);
        for (int i = 0; i < analyses; ++i)
            box.AddSample("s" + std::to_string(i) + ".bin", "sample " + std::to_string(i));
        ProfileSetup setup;
        TypeSetup t;
        t.name = "bin";
        t.suffixes = {"bin"};
        setup.types = {t};
        if (minimal) {
            setup.startCmd = SANDOCK_BENCH_DIR "/fast_startvm.sh";
            setup.stopCmd = "true";
            setup.revertCmd = "true";
        }
        box.WriteProfile("bench.pref", setup);
        Measured m = RunMeasured(box, "bench.pref");
        double perAnalysis = m.seconds / analyses;
        std::printf("VM cycle (%s): %d analyses in %.2f s\n",
                    minimal ? "start = sh script, stop/revert = true" : "fake VBoxManage in Python", analyses,
                    m.seconds);
        std::printf("  per analysis        %.3f s (floor of the 1 s polls: %.1f s)\n", perAnalysis, floor);
        std::printf("  overhead            %.3f s per analysis, ratio to the floor %.3f\n",
                    perAnalysis - floor, perAnalysis / floor);
        std::printf("  samples per hour    %.0f (floor allows %.0f)\n", 3600.0 / perAnalysis, 3600.0 / floor);
        std::printf("  worker peak RSS     %ld KiB\n", m.workerKiB);
    }
    if (files > 0) {
        Sandbox box;
        for (int i = 0; i < files; ++i) {
            box.AddSample("d" + std::to_string(i / 100) + "/f" + std::to_string(i % 100) + ".bin", "x");
        }
        std::string listing = Capture("find '" + box.samples + "' -type f");
        std::string last = listing.substr(listing.rfind('\n', listing.size() - 2) + 1);
        last.pop_back();
        ProfileSetup setup;
        TypeSetup t;
        t.name = "bin";
        t.suffixes = {"bin"};
        setup.types = {t};
        // Counting runs when progressact is 0; last names the final file, so the whole listing is read
        // twice and nothing is analysed.
        setup.statusLines = {"last = " + last, "quit = 0", "progressact = 0"};
        box.WriteProfile("count.pref", setup);
        Measured m = RunMeasured(box, "count.pref");
        auto log = box.Log("count.pref");
        bool counted = Count(log, "Analyzing " + std::to_string(files) + " samples") == 1;
        std::printf("Sample source of %d files: count + fast forward in %.3f s%s\n", files, m.seconds,
                    counted ? "" : " (count line missing!)");
        std::printf("  worker peak RSS     %ld KiB\n", m.workerKiB);
    }
    if (doneSamples > 0) {
        // A persistent run over a source whose samples are all done already: the first pass reads and
        // types every sample, later passes meet them unchanged.
        Sandbox box;
        ProfileSetup setup;
        TypeSetup t;
        t.name = "bin";
        t.suffixes = {"bin"};
        setup.types = {t};
        setup.persistence = true;
        ::mkdir((box.results + "ready").c_str(), 0755);
        for (int i = 0; i < doneSamples; ++i) {
            std::string content = "done sample " + std::to_string(i) + "\n";
            box.AddSample("d" + std::to_string(i / 100) + "/s" + std::to_string(i % 100) + ".bin", content);
            WriteFile(box.results + "ready/" + Md5(content) + "++00+bin++ready.rdy", "Ready!\r\n");
        }
        box.WriteProfile("skip.pref", setup);
        const std::string profile = box.ProfilePath("skip.pref");
        auto status = [&] { return sandock::ReadStatus(profile).value_or(sandock::RunStatus{}); };
        auto waitFor = [&](auto condition) {
            auto until = Clock::now() + std::chrono::seconds(3600);
            while (Clock::now() < until) {
                sandock::RunStatus st = status();
                if (condition(st)) return Clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return Clock::now();
        };
        auto start = Clock::now();
        pid_t pid = box.StartWorker({"skip.pref"});
        auto firstEnd = waitFor([&](const sandock::RunStatus& st) { return st.progressact == doneSamples; });
        double cpu0 = CpuSeconds(pid, false), children0 = CpuSeconds(pid, true);
        waitFor([&](const sandock::RunStatus& st) { return st.starttime == 0; });
        double passes[2] = {Seconds(firstEnd - start), 0};
        auto begin = waitFor([&](const sandock::RunStatus& st) { return st.starttime != 0; });
        double cpu1 = CpuSeconds(pid, false), children1 = CpuSeconds(pid, true);
        auto end = waitFor([&](const sandock::RunStatus& st) { return st.progressact == doneSamples; });
        double cpu2 = CpuSeconds(pid, false), children2 = CpuSeconds(pid, true);
        passes[1] = Seconds(end - begin);
        double cpu[2] = {cpu0 + children0, (cpu2 - cpu1) + (children2 - children1)};
        box.SetQuit("skip.pref", 1);
        int wstatus = 0;
        struct rusage usage {};
        ::wait4(pid, &wstatus, 0, &usage);
        std::printf("Persistent run over %d done samples (file tool: file)\n", doneSamples);
        for (int pass = 0; pass < 2; ++pass) {
            std::printf(
                "  %s pass        %.3f s, %.3f ms per sample, %.0f samples per hour; CPU of worker and "
                "its tools %.3f ms per sample\n",
                pass == 0 ? "first " : "second", passes[pass], 1000.0 * passes[pass] / doneSamples,
                3600.0 * doneSamples / passes[pass], 1000.0 * cpu[pass] / doneSamples);
        }
        std::printf("  worker peak RSS     %ld KiB\n", usage.ru_maxrss);
    }
    return 0;
}
