// Several real sandock-cpr processes, each with its own fake VM, exchange directory and simulated
// Proband, share one sample folder, one results directory and one SQLite sample queue: every sample is
// analysed exactly once and none is lost, also when workers are killed with SIGKILL at random moments.
//
//   SANDOCK_KILL_SEED  seed of the kill moments (default 20261214)
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "sandock/exit_status.h"
#include "sandock/fs.h"
#include "sandock/queue/sample_queue.h"
#include "sandock/text.h"
#include "simulated_guest.h"

namespace sandock::simulated_guest {
namespace {

// Each Sandbox writes its profile under this name, and its run log is read through the same name.
constexpr const char* kProfile = "queue.pref";

// Each sample's content differs, so each MD5 and result prefix differs too: i = 7 gives "sample
// number 7\n".
std::string SampleContent(int i) {
    return "sample number " + std::to_string(i) + "\n";
}

// All profiles point at the first box's sample and results folders and at one queue database, so
// the workers compete over one queue. Every other box is used only for its own worker's exchange
// directory and Proband.
struct Fleet {
    std::vector<std::unique_ptr<Sandbox>> boxes;  // boxes[0] holds the shared samples and results
    std::string queueText;
    std::vector<std::string> prefixes;

    // leaseSeconds reaches every worker through SANDOCK_QUEUE_LEASE_SECONDS; the kill test passes
    // 5 so claims of killed workers run out soon.
    Fleet(int workers, int samples, int leaseSeconds) {
        for (int i = 0; i < workers; ++i) boxes.push_back(std::make_unique<Sandbox>());
        Sandbox& shared = *boxes[0];
        // The same "sqlite:" plus path text is given to the workers' profiles and to
        // sandock-submit.
        queueText = "sqlite:" + shared.root + "queue.db";
        for (int i = 0; i < samples; ++i) {
            char name[32];
            // %03d gives s000.bin to s199.bin, which fits the 32-byte buffer.
            std::snprintf(name, sizeof name, "s%03d.bin", i);
            shared.AddSample(name, SampleContent(i));
            // Expected result prefix: MD5 of the content plus "++00+bin". The tests look for
            // "<prefix>++ready.rdy" and "<prefix>.zip" under it.
            prefixes.push_back(Md5(SampleContent(i)) + "++00+bin");
        }
        for (auto& box : boxes) {
            ProfileSetup setup;
            setup.samplesource = shared.samples;
            setup.resultsDirectory = shared.results;
            setup.types = {BinType()};
            // Typing every sample with `file` in every worker costs more than the proof needs.
            setup.types[0].fileTool = "true";
            setup.generalLines = {"samplequeue = " + queueText};
            box->WriteProfile(kProfile, setup);
            box->SetProband("normal", 0.05);
            box->extraEnv = {"SANDOCK_QUEUE_LEASE_SECONDS=" + std::to_string(leaseSeconds)};
        }
    }

    // Every analysis the workers began, by sample path ("Analysing:   " lines of all run logs).
    std::multiset<std::string> Analysed() const {
        std::multiset<std::string> paths;
        for (const auto& box : boxes) {
            for (const std::string& m : box->Log(kProfile)) {
                // rfind(x, 0) == 0 tests for a prefix, and substr(13) drops the 13 characters of
                // "Analysing:   ", leaving the sample path.
                if (m.rfind("Analysing:   ", 0) == 0) paths.insert(m.substr(13));
            }
        }
        // A multiset keeps repeats, so a sample analysed twice is counted twice.
        return paths;
    }
};

// The queue's state as sandock-submit --status prints it.
std::map<std::string, std::string> QueueStatusLines(const std::string& queueText, std::string* all) {
    *all = Capture(std::string("'") + SANDOCK_SUBMIT_PATH + "' '" + queueText + "' --status");
    // Each line containing ": " becomes a key and a value, split at its first ": ", so "done: 200"
    // gives done → "200". A later line with the same key overwrites an earlier one, which is why
    // per-row "failed: " lines are searched in *all instead.
    std::map<std::string, std::string> fields;
    std::istringstream in(*all);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

TEST(SampleQueueWorkers, FourWorkersAnalyseTwoHundredSamplesExactlyOnce) {
    constexpr int kWorkers = 4, kSamples = 200;
    Fleet fleet(kWorkers, kSamples, 60);
    std::vector<pid_t> pids;
    // Every worker is started at once, each in its own box with its own profile.
    for (auto& box : fleet.boxes) pids.push_back(box->StartWorker({kProfile, "force"}));
    for (int i = 0; i < kWorkers; ++i) {
        // A worker that has not ended within the limit, or that ended with a non-zero status,
        // fails the test.
        RunResult r = fleet.boxes[i]->WaitWorker(pids[i], 1500);
        ASSERT_EQ(r.exitStatus, 0) << "worker " << i << " did not end in time";
    }
    Sandbox& shared = *fleet.boxes[0];
    for (const std::string& prefix : fleet.prefixes)
        EXPECT_TRUE(FileExists(shared.results + "ready/" + prefix + "++ready.rdy")) << prefix;

    std::multiset<std::string> analysed = fleet.Analysed();
    // Together with the next check, 200 entries and 200 distinct paths mean every sample was
    // analysed exactly once.
    EXPECT_EQ(analysed.size(), static_cast<size_t>(kSamples));
    EXPECT_EQ(std::set<std::string>(analysed.begin(), analysed.end()).size(), static_cast<size_t>(kSamples));
    // The work was shared.
    for (int i = 0; i < kWorkers; ++i) {
        int mine = 0;
        // Counts only this worker's own log, so each of the four must have taken at least one
        // sample.
        for (const std::string& m : fleet.boxes[i]->Log(kProfile)) mine += m.rfind("Analysing:   ", 0) == 0;
        EXPECT_GT(mine, 0) << "worker " << i << " analysed nothing";
    }
    // Lists every zip under the results; searching again after the first hit finds a second copy
    // filed for the same sample.
    const std::string zips = Capture("find '" + shared.results + "' -name '*.zip' | sort");
    for (const std::string& prefix : fleet.prefixes) {
        size_t first = zips.find(prefix + ".zip");
        EXPECT_NE(first, std::string::npos) << prefix;
        EXPECT_EQ(zips.find(prefix + ".zip", first + 1), std::string::npos) << prefix << " filed twice";
    }
    std::string all;
    auto status = QueueStatusLines(fleet.queueText, &all);
    // The queue must agree with the files: all 200 done, none failed, none still claimed.
    EXPECT_EQ(status["done"], std::to_string(kSamples)) << all;
    EXPECT_EQ(status["failed"], "0") << all;
    EXPECT_EQ(status["claimed"], "0") << all;
    // Each exchange directory is left with only tool.exe, so no sample copy or result stays
    // behind.
    for (auto& box : fleet.boxes) EXPECT_EQ(SortedEntries(box->ftp), std::vector<std::string>{"tool.exe"});
}

TEST(SampleQueueWorkers, RandomKillsOfFourWorkersStrandNothing) {
    constexpr int kWorkers = 4, kSamples = 60, kKills = 30;
    const char* seedText = std::getenv("SANDOCK_KILL_SEED");
    // A non-empty SANDOCK_KILL_SEED replaces the fixed default, so a failing kill pattern can be
    // repeated.
    std::mt19937 random(seedText && *seedText ? static_cast<unsigned>(std::atol(seedText)) : 20261214u);
    // A 5 s lease lets the claim of a killed worker expire and its sample be claimed again within
    // the test's time.
    Fleet fleet(kWorkers, kSamples, 5);
    std::vector<pid_t> pids;
    for (auto& box : fleet.boxes) pids.push_back(box->StartWorker({kProfile, "force"}));

    // Kills come 200 to 2000 ms apart, and each one hits a worker chosen uniformly from the four.
    std::uniform_int_distribution<int> pause(200, 2000), which(0, kWorkers - 1);
    for (int kill = 0; kill < kKills; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const int w = which(random);
        Sandbox& box = *fleet.boxes[w];
        // A worker that already ended (nothing left for it) is only started again.
        ::kill(pids[w], SIGKILL);
        // Reaps the killed process before the box is prepared for the restart.
        box.WaitWorker(pids[w], 30);
        // The killed worker cannot clean up after itself, so its box's Probands are stopped before
        // the same profile is started again.
        StopProbands(box);
        RemoveLocksWithoutTtl(box.profileDir);
        pids[w] = box.StartWorker({kProfile, "force"});
    }
    for (int i = 0; i < kWorkers; ++i) {
        // After the last kill, every worker must drain the queue and end with status 0.
        RunResult r = fleet.boxes[i]->WaitWorker(pids[i], 900);
        ASSERT_EQ(r.exitStatus, 0) << "worker " << i << " did not end in time";
    }
    // Every sample reached the results (ready marker) or is failed in the queue with a reason; none is
    // left queued or claimed.
    std::string all;
    auto status = QueueStatusLines(fleet.queueText, &all);
    // Nothing may stay queued or claimed, and every one of the 60 samples must still have its row.
    EXPECT_EQ(status["queued"], "0") << all;
    EXPECT_EQ(status["claimed"], "0") << all;
    EXPECT_EQ(status["total"], std::to_string(kSamples)) << all;
    Sandbox& shared = *fleet.boxes[0];
    int done = 0;
    for (const std::string& prefix : fleet.prefixes) {
        if (FileExists(shared.results + "ready/" + prefix + "++ready.rdy")) {
            ++done;
            continue;
        }
        // prefix.substr(0, 32) is the 32-digit MD5 from "<md5>++00+bin", so the expected line is
        // "failed: <md5>+bin (" followed by the reason.
        EXPECT_NE(all.find("failed: " + prefix.substr(0, 32) + "+bin ("), std::string::npos)
            << prefix << " neither done nor failed with a reason:\n"
            << all;
    }
    // The queue's done count must equal the number of ready markers found.
    EXPECT_EQ(status["done"], std::to_string(done)) << all;
    for (auto& box : fleet.boxes) {
        // A later run of the same worker would file whatever a kill left; this one already did.
        for (const std::string& name : SortedEntries(box->ftp))
            EXPECT_TRUE(name == "tool.exe" || name.size() < 32) << name;
    }
}

TEST(SampleQueueWorkers, WorkersOfOneHostRefuseToShareVmOrFtpPathOrTheKillWorkaround) {
    Sandbox box;
    box.AddSample("a.bin", "a");
    ProfileSetup first;
    first.types = {BinType()};
    first.persistence = true;  // keeps running until told to stop
    // Each profile gets its own free port, so that port is not what a refusal below depends on.
    first.generalLines = {"instance_port = " + std::to_string(FreePort())};
    box.WriteProfile("first.pref", first);
    pid_t running = box.StartWorker({"first.pref", "force"});
    // Waits until the first worker is in mid-analysis before the refusals are tried.
    ASSERT_TRUE(box.WaitForLog("first.pref", "Analysis started", 60));

    struct Case {
        const char* name;
        std::function<void(ProfileSetup&)> change;
        std::string message;
        // Cases that set no status expect the configuration exit status; only the same-profile
        // case expects kAlreadyRunning.
        int exitStatus = exit_status::kConfiguration;
    } cases[] = {
        {"same profile", nullptr, "There's already an instance of sandock-cpr running! Aborting ...",
         exit_status::kAlreadyRunning},
        {"same VM", [&](ProfileSetup& s) { s.ftpPath = box.root + "ftp2/"; },
         "Another worker runs the VM \"Test VM\"! ... Aborting."},
        {"same FTP-path", [&](ProfileSetup& s) { s.vmid = "Other VM"; },
         "Another worker uses the FTP-path \"" + box.ftp + "\"! ... Aborting."},
        {"kill workaround",
         [&](ProfileSetup& s) {
             s.vmid = "Other VM";
             s.ftpPath = box.root + "ftp2/";
             s.killall[3] = 1;
         },
         "The kill workaround (killall) would end the VMs of another worker on this host! Switch killall off "
         "or stop the other worker. ... Aborting."},
    };
    ::mkdir((box.root + "ftp2").c_str(), 0755);
    // The first case reuses first.pref; every other case writes its own second profile from the
    // changed setup.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string profile = "first.pref";
        if (c.change) {
            ProfileSetup second;
            second.types = {BinType()};
            second.generalLines = {"instance_port = " + std::to_string(FreePort())};
            c.change(second);
            // &c - cases is the case's index, giving names such as "second-1.pref", so each case
            // has its own log.
            profile = std::string("second-") + std::to_string(&c - cases) + ".pref";
            box.WriteProfile(profile, second);
        }
        RunResult r = box.RunWorker({profile, "force"}, 120);
        EXPECT_EQ(r.exitStatus, c.exitStatus);
        // The refusal must appear exactly once in that profile's log.
        EXPECT_EQ(Count(box.Log(profile), c.message), 1) << ::testing::PrintToString(box.Log(profile));
        if (c.change) {
            // A refused second worker must not have started analysing the shared sample.
            EXPECT_EQ(Count(box.Log(profile), "Analysing:   " + box.samples + "a.bin"), 0);
        }
    }
    // Signal 0 only checks that the process exists, so 0 means the first worker still runs.
    EXPECT_EQ(::kill(running, 0), 0) << "the first worker was disturbed";
    // The persistent first worker ends only when asked to quit, and it must then end with 0.
    box.SetQuit("first.pref", 1);
    EXPECT_EQ(box.WaitWorker(running, 120).exitStatus, 0);
}

TEST(SampleQueueWorkers, SubmittedSamplesAreTypedAnalysedOrFailedWithAReason) {
    Sandbox box;
    const std::string queueText = "sqlite:" + box.root + "queue.db";
    const std::string elsewhere = box.root + "incoming/";
    ::mkdir(elsewhere.c_str(), 0755);
    ::mkdir((elsewhere + "sub").c_str(), 0755);
    WriteFile(elsewhere + "sub/urgent.bin", "urgent");
    WriteFile(elsewhere + "sub/later.bin", "later");
    WriteFile(elsewhere + "notes.txt", "no sample-type takes this");
    // A symbolic link inside the submitted folder; the folder case below expects it to be reported
    // and not followed.
    ASSERT_EQ(::symlink("/etc/hostname", (elsewhere + "sub/link.bin").c_str()), 0);
    const std::string submit = std::string("'") + SANDOCK_SUBMIT_PATH + "' ";

    // Expected submit behaviour: status 2 for a missing argument, a bad priority or an unsupported
    // queue text, 0 when every file is queued or known, and 1 when some file cannot be queued.
    struct Case {
        std::string args;
        int exitStatus;
        std::vector<std::string> lines;
    } cases[] = {
        {"", 2, {}},
        {"'" + queueText + "' " + elsewhere + "sub/urgent.bin --priority x", 2, {}},
        {"'mysql://x' " + elsewhere + "notes.txt", 2, {}},
        {"'" + queueText + "' " + elsewhere + "sub/urgent.bin --priority 5",
         0,
         {"queued: " + elsewhere + "sub/urgent.bin"}},
        {"'" + queueText + "' " + elsewhere + "sub/urgent.bin",
         0,
         {"already known (queued): " + elsewhere + "sub/urgent.bin"}},
        {"'" + queueText + "' " + elsewhere + "notes.txt " + elsewhere + "missing.bin",
         1,
         {"queued: " + elsewhere + "notes.txt",
          "not queued (No such file or directory): " + elsewhere + "missing.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // stderr is dropped and the exit status is appended, so stdout and status are compared as
        // one string.
        std::string out = Capture(submit + c.args + " 2>/dev/null; echo \"exit $?\"");
        std::string expected;
        for (const std::string& l : c.lines) expected += l + "\n";
        expected += "exit " + std::to_string(c.exitStatus) + "\n";
        EXPECT_EQ(out, expected);
    }
    // A folder: every regular file below it, links not followed.
    std::string out = Capture(submit + "'" + queueText + "' " + elsewhere + "sub | sort");
    // The output passes through sort, so the expected lines are in alphabetical order, not the
    // order of the walk.
    EXPECT_EQ(out, "already known (queued): " + elsewhere +
                       "sub/urgent.bin\nnot queued (a symbolic link, not followed): " + elsewhere +
                       "sub/link.bin\nqueued: " + elsewhere + "sub/later.bin\n");

    ProfileSetup setup;
    setup.types = {BinType()};
    setup.generalLines = {"samplequeue = " + queueText};
    box.WriteProfile("submit.pref", setup);
    // Without persistence, the worker ends once the queue and its folder have nothing left.
    RunResult r = box.RunWorker({"submit.pref", "force"}, 300);
    ASSERT_EQ(r.exitStatus, 0);
    auto log = box.Log("submit.pref");
    // Higher priority first, each sample analysed once, the unsupported one failed with its reason.
    EXPECT_TRUE(ContainsInOrder(log, {"Analysing:   " + elsewhere + "sub/urgent.bin",
                                      "Analysing:   " + elsewhere + "sub/later.bin"}));
    // urgent.bin was submitted twice (once with priority 5, once already known) but is analysed
    // once.
    EXPECT_EQ(Count(log, "Analysing:   " + elsewhere + "sub/urgent.bin"), 1);
    for (const std::string& content : {std::string("urgent"), std::string("later")})
        EXPECT_TRUE(FileExists(box.results + "ready/" + Md5(content) + "++00+bin++ready.rdy")) << content;
    std::string all;
    auto status = QueueStatusLines(queueText, &all);
    EXPECT_EQ(status["done"], "2") << all;
    // The untyped notes.txt is failed under its MD5 alone, without a "+type" part, and its reason
    // starts with "Unsupported filetype (".
    EXPECT_NE(all.find("failed: " + Md5("no sample-type takes this") + " (Unsupported filetype ("),
              std::string::npos)
        << all;
}

// The operator's retry and forget while a worker runs: a retried sample is analysed exactly once more
// (its ready marker notwithstanding), a forgotten one never again (the next pass finds its marker and
// keeps it done).
TEST(SampleQueueWorkers, RetriedSampleIsAnalysedOnceMoreForgottenOneNeverAgain) {
    Sandbox box;
    box.AddSample("a.bin", "retried");
    box.AddSample("b.bin", "forgotten");
    const std::string queueText = "sqlite:" + box.root + "queue.db";
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.persistence = true;  // a pass every 5 s until told to stop
    setup.generalLines = {"samplequeue = " + queueText};
    box.WriteProfile(kProfile, setup);
    box.SetProband("normal", 0.05);
    // sandock-queue with the queue text already quoted; the operator's command and MD5 are
    // appended per call.
    const std::string queueTool = std::string("'") + SANDOCK_QUEUE_PATH + "' '" + queueText + "' ";
    auto analysed = [&](const std::string& name) {
        return Count(box.Log(kProfile), "Analysing:   " + box.samples + name);
    };
    // Waits on the queue's state, not on time.
    auto waitForStatus = [&](const std::string& key, const std::string& value) {
        std::string all;
        // Polls every 200 ms for up to 300 s.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
             std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
            auto status = QueueStatusLines(queueText, &all);
            // Also requires nothing queued or claimed, so a count reached while another sample is
            // still in progress does not count.
            if (status[key] == value && status["queued"] == "0" && status["claimed"] == "0") return true;
        }
        ADD_FAILURE() << key << " never became " << value << ":\n" << all;
        return false;
    };

    pid_t worker = box.StartWorker({kProfile, "force"});
    ASSERT_TRUE(waitForStatus("done", "2"));

    EXPECT_EQ(Capture(queueTool + "retry " + Md5("retried") + " 2>&1; echo \"exit $?\""),
              Md5("retried") + "+bin: queued again, to be analysed once more (was done)\nexit 0\n");
    // Waits for the second "Analysing" line of a.bin, the one the retry caused.
    ASSERT_TRUE(box.WaitForLog(kProfile, "Analysing:   " + box.samples + "a.bin", 300, 2));
    // The retried sample goes back to done, so done returns to 2 only after that second analysis.
    ASSERT_TRUE(waitForStatus("done", "2"));
    EXPECT_EQ(
        Count(box.Log(kProfile),
              Md5("retried") + "++00+bin: analysed again, as the sample queue's operator asked (retry)"),
        1);

    EXPECT_EQ(Capture(queueTool + "forget " + Md5("forgotten") + " 2>&1; echo \"exit $?\""),
              Md5("forgotten") + "+bin: forgotten (was done)\nexit 0\n");
    // A sample submitted now is analysed after the worker's next passes have fed the folder again.
    const std::string later = box.root + "later.bin";
    WriteFile(later, "submitted later");
    EXPECT_EQ(Capture(std::string("'") + SANDOCK_SUBMIT_PATH + "' '" + queueText + "' " + later),
              "queued: " + later + "\n");
    ASSERT_TRUE(box.WaitForLog(kProfile, "Analysing:   " + later, 300));
    ASSERT_TRUE(waitForStatus("done", "3"));  // a and the later one, and b again from its ready marker
    box.SetQuit(kProfile, 1);
    EXPECT_EQ(box.WaitWorker(worker, 300).exitStatus, 0);

    EXPECT_EQ(analysed("a.bin"), 2);
    EXPECT_EQ(analysed("b.bin"), 1);
    // Re-submitting says what the queue knows of it.
    EXPECT_EQ(
        Capture(std::string("'") + SANDOCK_SUBMIT_PATH + "' '" + queueText + "' " + box.samples + "a.bin"),
        "already known (done): " + box.samples + "a.bin\n");
}

// A host without a sample source of its own only claims what others submit, says so once, and closes
// each analysis with one line: done with its duration, or handed back when it is stopped.
TEST(SampleQueueWorkers, ASubmitOnlyWorkerClaimsAndClosesEachAnalysisWithOneLine) {
    Sandbox box;
    const std::string queueText = "sqlite:" + box.root + "queue.db";
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.samplesource = " ";  // none
    setup.persistence = true;
    setup.generalLines = {"samplequeue = " + queueText};
    box.WriteProfile(kProfile, setup);
    box.SetProband("normal", 0.05);
    const std::string submit = std::string("'") + SANDOCK_SUBMIT_PATH + "' '" + queueText + "' ";
    const std::string first = box.root + "first.bin", second = box.root + "second.bin";
    WriteFile(first, "first");
    WriteFile(second, "second");
    auto linesStartingWith = [&](const std::string& start) {
        std::vector<std::string> lines;
        for (const std::string& line : box.Log(kProfile))
            if (line.starts_with(start)) lines.push_back(line);
        return lines;
    };

    pid_t worker = box.StartWorker({kProfile, "force"});
    // Without its own sample source, this worker must say so and keep running, not abort.
    ASSERT_TRUE(box.WaitForLog(kProfile,
                               "No samplesource defined: this worker only claims from the sample queue", 60));
    EXPECT_EQ(Capture(submit + first), "queued: " + first + "\n");
    const std::string done = Md5("first") + "++00+bin: marked done in the sample queue (";
    // Polls every 100 ms for up to 300 s until the done line for the first sample appears.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
         linesStartingWith(done).empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(linesStartingWith(done).size(), 1u);
    // The done line closes with the analysis time in seconds, as in "(… s)".
    EXPECT_TRUE(linesStartingWith(done)[0].ends_with(" s)")) << linesStartingWith(done)[0];

    // Stopped in mid-analysis: the sample goes back to the queue, and the log says so.
    box.SetProband("never_finish");
    EXPECT_EQ(Capture(submit + second), "queued: " + second + "\n");
    ASSERT_TRUE(box.WaitForLog(kProfile, "Analysing:   " + second, 300));
    // SIGTERM is a stop request: the worker must end with status 0 and hand back the sample it
    // holds.
    ASSERT_EQ(::kill(worker, SIGTERM), 0);
    EXPECT_EQ(box.WaitWorker(worker, 300).exitStatus, 0);
    const auto log = box.Log(kProfile);
    EXPECT_EQ(Count(log, Md5("second") + "++00+bin: handed back to the sample queue (stop request)"), 1)
        << ::testing::PrintToString(log);
    EXPECT_EQ(Count(log, "No samplesource defined: this worker only claims from the sample queue"), 1);
    // The missing sample source is announced once and is never treated as an abort.
    EXPECT_EQ(Count(log, "No samplesource defined! ... Aborting."), 0);
    std::string all;
    auto status = QueueStatusLines(queueText, &all);
    // The handed-back sample is queued again, and the first one stays done.
    EXPECT_EQ(status["queued"], "1") << all;
    EXPECT_EQ(status["done"], "1") << all;
}

// A worker killed in mid-analysis gives its sample back to the queue by its lease; what the killed run
// left in its exchange directory is not filed as a result but moved into one quarantine folder at the
// next start, with one line, and the sample is analysed again whole.
TEST(SampleQueueWorkers, LeftoversOfAKilledAnalysisGoToQuarantineNotIntoTheResults) {
    Sandbox box;
    box.AddSample("a.bin", "killed");
    const std::string queueText = "sqlite:" + box.root + "queue.db";
    ProfileSetup setup;
    setup.types = {BinType()};
    setup.generalLines = {"samplequeue = " + queueText};
    box.WriteProfile(kProfile, setup);
    // A 2 s lease lets the killed run's claim expire before the second run claims the sample
    // again.
    box.extraEnv = {"SANDOCK_QUEUE_LEASE_SECONDS=2"};
    // The never_finish Proband keeps the analysis waiting, so the kill lands in mid-analysis.
    box.SetProband("never_finish");
    pid_t worker = box.StartWorker({kProfile, "force"});
    // Kills only once the worker waits for results, so the files written next are leftovers of a
    // claimed analysis.
    ASSERT_TRUE(box.WaitForLog(kProfile, "    Waiting for Proband to transfer results", 120));
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    box.WaitWorker(worker, 30);
    // What a guest had sent before the kill: a result and its ready marker.
    const std::string prefix = Md5("killed") + "++00+bin";
    WriteFile(box.ftp + prefix + "++procmon.csv", "half a capture");
    WriteFile(box.ftp + prefix + "++ready.rdy", "Ready!");

    box.SetProband("normal", 0.05);
    RunResult r = box.RunWorker({kProfile, "force"}, 300);
    ASSERT_EQ(r.exitStatus, 0);
    const auto log = box.Log(kProfile);
    // Exactly one quarantine line is allowed, and it must count the two files written above.
    int quarantined = 0;
    for (const std::string& line : log) {
        if (!line.starts_with(
                "Left by an interrupted analysis whose sample went back to the sample queue, moved to "
                "the quarantine folder " +
                box.results + "quarantine/interrupted-"))
            continue;
        ++quarantined;
        EXPECT_TRUE(line.ends_with(": 2 files")) << line;
    }
    EXPECT_EQ(quarantined, 1) << ::testing::PrintToString(log);
    // Both leftovers go into a single quarantine folder and keep their names.
    const std::vector<std::string> folders = SortedEntries(box.results + "quarantine");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(SortedEntries(box.results + "quarantine/" + folders[0]),
              (std::vector<std::string>{prefix + "++procmon.csv", prefix + "++ready.rdy"}));
    // Analysed again whole: one zip, no file of the killed run among the results.
    EXPECT_EQ(Count(log, "Analysing:   " + box.samples + "a.bin"), 2);
    // Lists every file in the results except those under quarantine.
    const std::string found =
        Capture("find '" + box.results + "' -path '*/quarantine' -prune -o -type f -print");
    EXPECT_NE(found.find(prefix + ".zip"), std::string::npos) << found;
    // grep -rl names each file containing the leftover text, and grep -vc counts those outside
    // /quarantine/; "0\n" means none reached the results.
    EXPECT_EQ(Capture("grep -rl 'half a capture' '" + box.results + "' | grep -vc /quarantine/"), "0\n");
    // The second run's own ready marker is filed as usual.
    EXPECT_TRUE(FileExists(box.results + "ready/" + prefix + "++ready.rdy"));
}

// What a host in other hands could write into the queue's rows, straight into the database.
struct HostileRow {
    std::string md5, type, path, extension;
    // Rows are queued with no holder by default; tests set state, owner and lease for claimed
    // rows.
    std::string state = "queued";
    std::string owner;
    // Lease end in milliseconds and earlier failures, written as given.
    int64_t leaseExpiresMs = 0, failures = 0;
};

// Writes rows by raw SQL, past every check of the queue code. An ASSERT failure here returns only
// from this helper, and the test goes on.
void InsertRows(const std::string& file, const std::vector<HostileRow>& rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Waits up to 30000 ms when the database is locked instead of failing at once.
    sqlite3_busy_timeout(db, 30000);
    for (const HostileRow& row : rows) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db,
                               "INSERT INTO samples (md5, sample_type, path, extension, priority, state, "
                               "lease_owner, lease_expires_ms, failures, attempt, enqueued_ms, seq) "
                               "VALUES (?, ?, ?, ?, 10, ?, ?, ?, ?, 1, 0, 0)",
                               -1, &stmt, nullptr),
            SQLITE_OK)
            << sqlite3_errmsg(db);
        int i = 0;
        // The six texts fill placeholders 1 to 6 in column order, and the lease end and failures
        // fill 7 and 8. Explicit sizes keep every byte, and SQLITE_TRANSIENT makes SQLite copy the
        // text.
        for (const std::string* text :
             {&row.md5, &row.type, &row.path, &row.extension, &row.state, &row.owner})
            sqlite3_bind_text(stmt, ++i, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, ++i, row.leaseExpiresMs);
        sqlite3_bind_int64(stmt, ++i, row.failures);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
}

TEST(SampleQueueWorkers, MalformedRowsAreRefusedAndNoRowTextForgesALogOrStatusLine) {
    Sandbox box;
    const std::string queueFile = box.root + "queue.db";
    const std::string queueText = "sqlite:" + queueFile;
    box.AddSample("good.bin", "good sample");
    const std::string other = box.root + "other.bin";
    WriteFile(other, "other sample");
    {
        std::string error;
        // Opening the queue once creates the samples table that InsertRows writes into; the result
        // is kept only inside this block.
        ASSERT_TRUE(queue::OpenSampleQueue(queueText, {}, &error)) << error;
    }
    // forged begins with a line feed and imitates a log line, and escape holds ESC and BEL bytes;
    // both are appended to row texts below.
    const std::string forged = "\n2026/12/14 - 10:00:00 | Analysing:   /forged";
    const std::string escape = "\x1b]0;owned\x07\x1b[2J";
    std::string upper = Md5("other sample");
    // An upper-case copy of a valid MD5, which must still be refused.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        HostileRow row;
        std::string reason;  // stored as the row's failure, and the refused line shows it
    } cases[] = {
        {{Md5("other sample") + forged, "bin", other, "bin"},
         "malformed row: the MD5 is not 32 lower-case hexadecimal digits"},
        {{upper, "bin", other, "bin"}, "malformed row: the MD5 is not 32 lower-case hexadecimal digits"},
        {{std::string(5000, 'a'), "bin", other, "bin"},
         "malformed row: the MD5 is not 32 lower-case hexadecimal digits"},
        // Untyped (a submission by hand): its MD5 would name the worker's copy of the sample.
        {{"../../../../tmp/sandock-escape", "", other, "bin"},
         "malformed row: the MD5 is not 32 lower-case hexadecimal digits"},
        // The extension names the sample's copy in the FTP-path.
        {{Md5("other sample"), "bin", other, "bin/../../escape"},
         "malformed row: control characters in the path or the extension, or a \"/\" in the extension"},
        {{Md5("other sample"), "", other + forged + escape, "bin"},
         "malformed row: control characters in the path or the extension, or a \"/\" in the extension"},
    };
    std::vector<HostileRow> rows;
    for (const Case& c : cases) rows.push_back(c.row);
    // Given up at the next claim: its holder's name is the database's text.
    HostileRow givenUp{Md5("given up") + escape, "bin", other, "bin", "claimed", "evil" + forged, 0, 2};
    rows.push_back(givenUp);
    InsertRows(queueFile, rows);

    ProfileSetup setup;
    setup.types = {BinType()};
    setup.generalLines = {"samplequeue = " + queueText};
    box.WriteProfile("hostile.pref", setup);
    // The worker must finish normally despite the rows it refuses.
    RunResult r = box.RunWorker({"hostile.pref", "force"}, 300);
    ASSERT_EQ(r.exitStatus, 0);
    const std::vector<std::string> log = box.Log("hostile.pref");

    // The good sample is analysed, nothing of the hostile rows is.
    EXPECT_EQ(Count(log, "Analysing:   " + box.samples + "good.bin"), 1);
    int analysing = 0;
    for (const std::string& m : log) {
        analysing += m.rfind("Analysing:   ", 0) == 0;
        // No log line may begin with "<malformed>".
        EXPECT_EQ(m.rfind("<malformed>", 0), std::string::npos) << m;
        EXPECT_FALSE(HasControlCharacters(m)) << m;
        // The 5000-character MD5 must not reach the log whole: every line stays under 400
        // characters.
        EXPECT_LT(m.size(), 400u) << m;
    }
    EXPECT_EQ(analysing, 1) << ::testing::PrintToString(log);
    // No refused row left a copy in the exchange directory, and the extension with "../" created
    // nothing outside it.
    EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
    EXPECT_FALSE(Exists(box.root + "escape"));
    for (const Case& c : cases) {
        SCOPED_TRACE(Printable(c.row.md5.substr(0, 40)) + " / " + Printable(c.row.extension));
        // The refused line shows md5 + "+" + type made printable and cut to 100 characters, the
        // form the expected lines use.
        const std::string row = PrintableHead(c.row.md5 + "+" + c.row.type, 100);
        EXPECT_EQ(Count(log, "Sample queue row refused, marked failed (" + c.reason + "): " + row), 1)
            << ::testing::PrintToString(log);
    }
    // The expected text shows each line feed, ESC and BEL as "?", so the holder's name and the MD5
    // stay on one log line.
    EXPECT_EQ(Count(log, Md5("given up") +
                             "?]0;owned??[2J+bin: marked failed in the sample queue (its worker "
                             "ended during the analysis 3 times (last: evil?2026/12/14 - 10:00:00 | "
                             "Analysing:   /forged)): " +
                             other),
              1)
        << ::testing::PrintToString(log);

    // Refused rows are failed for good, with the fixed reason and no retry.
    sqlite3* db = nullptr;
    // Opens the database again to read what each refused row was left with.
    ASSERT_EQ(sqlite3_open(queueFile.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT state, failure FROM samples WHERE md5 = ? AND sample_type = ?",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    for (const Case& c : cases) {
        // Resets the statement before each new binding so it can be stepped again.
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, c.row.md5.data(), static_cast<int>(c.row.md5.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, c.row.type.data(), static_cast<int>(c.row.type.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "failed");
        // The stored failure is exactly the fixed reason, with no row text in it.
        EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), c.reason);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    // --status shows every text of a row on its own line, without a byte that steers the terminal:
    // here a sample held by a host whose name and sample-type carry escapes and a forged line.
    HostileRow held{Md5("held") + forged,
                    "exe" + escape,
                    other + escape,
                    "exe",
                    "claimed",
                    "evil" + forged + escape,
                    int64_t{1} << 50,
                    0};
    InsertRows(queueFile, {held});
    std::string all;
    auto status = QueueStatusLines(queueText, &all);
    // With line feeds removed, no control byte may remain, so each row text's own line feeds were
    // replaced too.
    EXPECT_FALSE(HasControlCharacters(ReplaceAll(all, "\n", ""))) << all;
    EXPECT_NE(
        all.find("held by evil?2026/12/14 - 10:00:00 | Analysing:   /forged?]0;owned??[2J: " + Md5("held") +
                 "?2026/12/14 - 10:00:00 | Analysing:   /forged+exe?]0;owned??[2J, attempt 1, for "),
        std::string::npos)
        << all;
    // Every line must begin with a known label, so no forged text can stand as a status line of
    // its own.
    for (const std::string& line : SplitAtLineFeeds(all, false)) {
        bool known = false;
        for (const char* start : {"queue: ", "submitted, not yet typed: ", "queued: ", "claimed: ", "done: ",
                                  "failed: ", "total: ", "held by "})
            known = known || line.rfind(start, 0) == 0;
        EXPECT_TRUE(known) << line;
    }
}

}  // namespace
}  // namespace sandock::simulated_guest
