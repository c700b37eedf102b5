// Killing the worker: the real sandock-cpr with the fake VM and the simulated Proband, killed with SIGKILL
// at random moments and started again each time. After every kill the profile's settings are unchanged
// and readable, and every sample that counts as done (its ready marker in ready/) has all its results
// in the result folder, as its own guest sent them, and nothing left in the exchange directory. No filed
// result is ever replaced: what an interrupted run had filed moves to the quarantine folder when the
// analysis runs again, and nothing else goes there. The operator's tool and the file a Researcher script
// keeps appending to in the exchange directory are never taken for a guest's change. A last
// uninterrupted run finishes every sample.
//
//   SANDOCK_KILLS      number of kills (default 30)
//   SANDOCK_KILL_SEED  seed of the kill moments (default 20261213)
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "sandock/fs.h"
#include "sandock/profile.h"
#include "simulated_guest.h"

namespace sandock::simulated_guest {
namespace {

constexpr int kSamples = 12;

int EnvNumber(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

std::string HeadBeforeStatus(const std::string& profile) {
    size_t at = profile.find("\n[status]\n");
    return at == std::string::npos ? std::string() : profile.substr(0, at + 1);
}

struct Sample {
    std::string name, content, prefix;
};

::testing::AssertionResult DoneSamplesAreStored(Sandbox& box, const std::vector<Sample>& samples,
                                                const std::string& headBefore, int* done, int* superseded) {
    const std::string profile = ReadFile(box.ProfilePath("kill.pref"));
    if (HeadBeforeStatus(profile) != headBefore)
        return ::testing::AssertionFailure() << "profile settings changed:\n" << profile;
    Profile parsed;
    if (!parsed.Open(box.ProfilePath("kill.pref")) || !parsed.SelectGroup("general") ||
        parsed.ReadText("samplename", "") != "shady")
        return ::testing::AssertionFailure() << "profile not readable:\n" << profile;
    auto exchange = SortedEntries(box.ftp);
    *done = 0;
    for (const Sample& s : samples) {
        if (!FileExists(box.results + "ready/" + s.prefix + "++ready.rdy")) continue;
        ++*done;
        for (const std::string& file :
             {s.prefix + ".zip", s.prefix + "++procmon.csv", s.prefix + "++sandock.log2"}) {
            if (!FileExists(box.results + file))
                return ::testing::AssertionFailure()
                       << s.name << " counts as done but " << file << " is missing";
        }
        if (ReadFile(box.results + s.prefix + "++procmon.csv") != "procmon.csv of " + s.prefix + "\r\n" ||
            ReadFile(box.results + s.prefix + "++sandock.log2") != "Received sandock.pref\r\n")
            return ::testing::AssertionFailure() << s.name << ": a filed result is not the guest's";
        std::string zip = Capture("unzip -Z1 '" + box.results + s.prefix + ".zip' 2>&1");
        if (zip != s.prefix + "++procmon.pml\n" + s.prefix + "++windump.pcap\n" + s.prefix + "++sample.bin\n")
            return ::testing::AssertionFailure() << s.name << ": archive holds " << zip;
        if (Capture("unzip -p '" + box.results + s.prefix + ".zip' '" + s.prefix + "++sample.bin'") !=
            s.content)
            return ::testing::AssertionFailure() << s.name << ": archived sample differs";
        for (const std::string& e : exchange) {
            if (e.rfind(s.prefix, 0) == 0)
                return ::testing::AssertionFailure()
                       << s.name << " counts as done but " << e << " is stranded in the exchange directory";
        }
    }
    // The quarantine folder holds only what interrupted runs had filed, each named in the run log.
    int quarantined = 0;
    for (const std::string& line : box.Log("kill.pref")) {
        if (line.find("moved to the quarantine folder") == std::string::npos &&
            line.find("Operator's file") == std::string::npos)
            continue;
        if (line.rfind("    Left by an interrupted run of this analysis, ", 0) != 0)
            return ::testing::AssertionFailure() << "unexpected line: " << line;
        ++quarantined;
    }
    const size_t inQuarantine =
        FileExists(box.results + "quarantine") ? SortedEntries(box.results + "quarantine").size() : 0;
    if (inQuarantine != static_cast<size_t>(quarantined))
        return ::testing::AssertionFailure()
               << inQuarantine << " files in quarantine, " << quarantined << " logged";
    *superseded = quarantined;
    return ::testing::AssertionSuccess();
}

TEST(WorkerKill, RandomKillsLoseNothing) {
    const int kills = EnvNumber("SANDOCK_KILLS", 30);
    const unsigned seed = static_cast<unsigned>(EnvNumber("SANDOCK_KILL_SEED", 20261213));
    std::mt19937 random(seed);
    // Kill moments from a few milliseconds (start-up, listing) to past two whole analyses (about 4 s each).
    std::uniform_int_distribution<int> moment(5, 10000);

    Sandbox box;
    box.SetProband("normal", 0.05);
    std::vector<Sample> samples;
    for (int i = 0; i < kSamples; ++i) {
        Sample s{"s" + std::to_string(i) + ".bin", "sample number " + std::to_string(i) + "\n", ""};
        s.prefix = Md5(s.content) + "++00+bin";
        box.AddSample(s.name, s.content);
        samples.push_back(s);
    }
    ProfileSetup setup;
    TypeSetup t;
    t.name = "bin";
    t.suffixes = {"bin"};
    t.timeoutResult = 10;
    setup.types = {t};
    setup.timestampSubfolders = false;
    setup.cprLines = {"execute.before = echo before %md5% >> cpr-before.log",
                      "execute.after = echo after > %sample%++after.txt"};
    box.WriteProfile("kill.pref", setup);
    const std::string head = HeadBeforeStatus(ReadFile(box.ProfilePath("kill.pref")));
    ASSERT_FALSE(head.empty());

    int finishedOnTheirOwn = 0, locksWithoutTtl = 0, done = 0, superseded = 0;
    for (int k = 0; k < kills; ++k) {
        pid_t pid = box.StartWorker({"kill.pref"});
        const int ms = moment(random);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        bool ended = false;
        while (std::chrono::steady_clock::now() < until) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            box.WaitWorker(pid, 10);
        } else {
            box.WaitWorker(pid, 1);
            ++finishedOnTheirOwn;
            // A finished run starts over: done samples are skipped, the rest analysed again.
            StatusUpdate reset;
            reset.last = "";
            reset.progressact = 0;
            EXPECT_TRUE(WriteStatus(box.ProfilePath("kill.pref"), reset));
        }
        StopProbands(box);
        locksWithoutTtl += RemoveLocksWithoutTtl(box.profileDir);
        ASSERT_TRUE(DoneSamplesAreStored(box, samples, head, &done, &superseded))
            << "after kill " << k + 1 << " at " << ms << " ms";
    }

    // The last run is not interrupted: every sample ends done, nothing is left in the exchange directory.
    StatusUpdate reset;
    reset.last = "";
    reset.progressact = 0;
    ASSERT_TRUE(WriteStatus(box.ProfilePath("kill.pref"), reset));
    const int doneBeforeLastRun = done;
    EXPECT_EQ(box.RunWorker({"kill.pref"}, 300).exitStatus, 0);
    ASSERT_TRUE(DoneSamplesAreStored(box, samples, head, &done, &superseded));
    EXPECT_EQ(done, kSamples);
    EXPECT_EQ(SortedEntries(box.ftp), (std::vector<std::string>{"cpr-before.log", "tool.exe"}));
    // Every analysis that started appended one line; a killed one may be missing its line's end.
    const std::string scriptFile = ReadFile(box.ftp + "cpr-before.log");
    EXPECT_GE(std::count(scriptFile.begin(), scriptFile.end(), '\n'), kSamples);

    std::printf(
        "kills: %d (seed %u), runs that ended before their kill: %d, samples done before the last run: "
        "%d of %d, lock directories left without a time-to-live: %d, files of interrupted runs moved to the "
        "quarantine folder: %d\n",
        kills, seed, finishedOnTheirOwn, doneBeforeLastRun, kSamples, locksWithoutTtl, superseded);
    RecordProperty("kills", kills);
    RecordProperty("locks_without_ttl", locksWithoutTtl);
}

}  // namespace
}  // namespace sandock::simulated_guest
