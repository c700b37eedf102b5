// The simulated guest of the worker's tests and benchmarks: a private home, exchange, results and sample
// directories, a profile builder, and the real sandock-cpr run against the fake VBoxManage and the
// simulated Proband.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net_support.h"
#include "sandock/profile.h"
#include "sandock/profile_store.h"
#include "test_support.h"

namespace sandock::simulated_guest {

using test::FileExists;
using test::ReadFile;
using test::SortedEntries;
using test::WriteFile;
using worker::FreePort;
using worker::Probe;

struct TypeSetup {
    std::string name;
    std::string overrideSuffix;
    std::string regexEqu;
    std::string regexNot;
    std::string fileTool;
    int timeoutResult = 5;
    std::vector<std::string> suffixes;
    bool active = true;
};

struct ProfileSetup {
    std::string samplesource;  // empty: the sandbox's sample directory
    std::string ftpPath;       // empty: the sandbox's exchange directory
    std::string resultsDirectory;
    bool persistence = false, override = false, autoreset = false, timestampSubfolders = true;
    std::string samplename = "shady";
    std::string vmid = "Test VM";
    int timeoutStart = 5, timeoutStop = 3, timeoutRevert = 3;
    std::string startCmd = "VBoxManage startvm \"%vmid%\"";
    std::string stopCmd = "VBoxManage controlvm \"%vmid%\" poweroff";
    std::string revertCmd = "VBoxManage snapshot \"%vmid%\" restorecurrent";
    int killall[6] = {0, 0, 0, 0, 0, 0};    // 1a 1b 1c 2a 2b 2c; off so parallel tests do not meet
    std::vector<std::string> generalLines;  // further [general] lines, e.g. "samplequeue = ..."
    std::vector<std::string> cprLines;      // e.g. "execute.after = ..."
    std::vector<std::string> results = {"[procmon.pml]", "procmon.csv", "[windump.pcap]"};
    std::vector<std::string> tools = {"tool.exe"};
    std::vector<TypeSetup> types;
    std::vector<std::string> statusLines = {"last = ",        "quit = 0",       "suffix = ",    "type = ",
                                            "progressmax = ", "progressact = ", "starttime = ", "actual = "};
};

struct RunResult {
    int exitStatus = -1;  // -1: did not end in time (then killed)
    std::string out;      // standard output
    std::string err;      // standard error
};

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    std::string root, home, profileDir, ftp, results, samples, vm;
    int instancePort = 0;
    std::string probeHost;  // a closed local port: offline
    bool withFakeVBox = true;
    std::string pathOverride;  // PATH for the worker instead of the test's own (fake VBoxManage still first)
    std::vector<std::string> extraEnv;  // "NAME=value" entries added to the worker's environment
    // The worker is started through this command line (an absolute program first), e.g. into a
    // namespace; the command must end by executing its arguments, so the PID stays the worker's.
    std::vector<std::string> launcher;

    std::string AddSample(const std::string& relative, const std::string& content);
    std::string ProfilePath(const std::string& name) const { return profileDir + name; }
    void WriteProfile(const std::string& name, const ProfileSetup& setup);
    static std::string Render(const ProfileSetup& setup, const Sandbox& box);

    pid_t StartWorker(const std::vector<std::string>& args);
    // Waits for the end; kills the worker after timeoutSeconds.
    RunResult WaitWorker(pid_t pid, int timeoutSeconds);
    RunResult RunWorker(const std::vector<std::string>& args, int timeoutSeconds = 60);

    // Run-log messages without their time stamps.
    std::vector<std::string> Log(const std::string& profile) const;
    bool WaitForLog(const std::string& profile, const std::string& message, int timeoutSeconds,
                    int occurrences = 1) const;
    RunStatus Status(const std::string& profile) const;
    void SetQuit(const std::string& profile, int quit);

    void SetVmMode(const std::string& command, const std::string& mode);
    void SetProband(const std::string& mode, double delaySeconds = 0.1);
    std::vector<std::string> Invocations() const;
    std::string ResultFolder(const std::string& profile) const;

  private:
    test::TempDir dir_{"sandock-simulated-guest"};
    std::vector<pid_t> workers_;
};

// After a SIGKILL of a worker: its VM goes down with it (a Proband left running would upload into the
// next run), and lock directories the kill left without their time-to-live file (never judged stale) are
// removed (and counted) so that the restarted worker does not wait for them.
void StopProbands(Sandbox& box);

// Copies an example profile into the sandbox as `name`, its folders pointed at the sandbox's (without
// timestamp subfolders), with the given VM time-outs (stop and revert share one) and 10 s for a URL's
// result; `adjust` changes more of [general] first. False when the profile cannot be read or saved.
bool UseExampleProfile(Sandbox& box, const std::string& example, const std::string& name, int startTimeout,
                       int stopTimeout, const std::function<void(Profile&)>& adjust = nullptr);
int RemoveLocksWithoutTtl(const std::string& profileDir);

// The sample type "bin": files ending in ".bin".
TypeSetup BinType();

std::string Md5(const std::string& content);
// The output of a command line run through /bin/sh, for checks (unzip, find).
std::string Capture(const std::string& shellCommand);
// Messages appear in this order (others may lie between).
::testing::AssertionResult ContainsInOrder(const std::vector<std::string>& log,
                                           const std::vector<std::string>& expected);
int Count(const std::vector<std::string>& log, const std::string& message);

}  // namespace sandock::simulated_guest
