// Killing the worker: the real sandock-cpr with the fake VM and the simulated Proband, killed with SIGKILL
// at random moments and started again each time. After every kill the profile's settings are unchanged
// and readable, and every sample that counts as done (its ready marker in ready/) has all its results
// in the result folder and nothing left in the exchange directory. A last uninterrupted run finishes
// every sample.
//
//   SANDOCK_KILLS      number of kills (default 30)
//   SANDOCK_KILL_SEED  seed of the kill moments (default 20261213)
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "sandock/profile.h"

namespace sandock::e2e {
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

// The VM goes down with the worker: a Proband left running would keep uploading into the next run.
void StopProbands(Sandbox& box) {
    std::istringstream in(ReadFile(box.vm + "proband.pids"));
    pid_t pid;
    while (in >> pid) ::kill(-pid, SIGKILL);
}

// Lock directories a kill left without their time-to-live file are never judged stale; they are
// counted and removed so that the next start does not wait for ever.
int RemoveLocksWithoutTtl(const std::string& profileDir) {
    int removed = 0;
    for (const std::string& name : SortedEntries(profileDir)) {
        if (name.rfind("lockfilemod_", 0) != 0 ||
            (name.size() > 4 && name.compare(name.size() - 4, 4, ".ttl") == 0))
            continue;
        if (FileExists(profileDir + name + ".ttl")) continue;
        test::RemoveTree(profileDir + name);
        ++removed;
    }
    return removed;
}

struct Sample {
    std::string name, content, prefix;
};

::testing::AssertionResult DoneSamplesAreStored(Sandbox& box, const std::vector<Sample>& samples,
                                                const std::string& headBefore, int* done) {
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
    setup.cprLines = {"execute.after = echo after > %sample%++after.txt"};
    box.WriteProfile("kill.pref", setup);
    const std::string head = HeadBeforeStatus(ReadFile(box.ProfilePath("kill.pref")));
    ASSERT_FALSE(head.empty());

    int finishedOnTheirOwn = 0, locksWithoutTtl = 0, done = 0;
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
        ASSERT_TRUE(DoneSamplesAreStored(box, samples, head, &done))
            << "after kill " << k + 1 << " at " << ms << " ms";
    }

    // The last run is not interrupted: every sample ends done, nothing is left in the exchange directory.
    StatusUpdate reset;
    reset.last = "";
    reset.progressact = 0;
    ASSERT_TRUE(WriteStatus(box.ProfilePath("kill.pref"), reset));
    const int doneBeforeLastRun = done;
    EXPECT_EQ(box.RunWorker({"kill.pref"}, 300).exitStatus, 0);
    ASSERT_TRUE(DoneSamplesAreStored(box, samples, head, &done));
    EXPECT_EQ(done, kSamples);
    EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
    EXPECT_FALSE(FileExists(box.results + "quarantine"));

    std::printf(
        "kills: %d (seed %u), runs that ended before their kill: %d, samples done before the last run: "
        "%d of %d, lock directories left without a time-to-live: %d\n",
        kills, seed, finishedOnTheirOwn, doneBeforeLastRun, kSamples, locksWithoutTtl);
    RecordProperty("kills", kills);
    RecordProperty("locks_without_ttl", locksWithoutTtl);
}

}  // namespace
}  // namespace sandock::e2e
