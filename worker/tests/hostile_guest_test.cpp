// The real sandock-cpr against a guest that knows Sandock: it sends files under the names of other
// analyses and under names that would split report lines, its own archive, a changed operator's tool,
// stray files beside the operator's script files, and it goes on planting links after a forced stop.
// One table; each case prepares the sandbox, runs the worker and checks what an analyst relies on.
#include <gtest/gtest.h>

#include <functional>

#include "simulated_guest.h"

namespace sandock::simulated_guest {
namespace {

const std::string kText = "hello analyst\n";

struct HostileCase {
    std::string name;
    std::function<void(Sandbox&, ProfileSetup&)> prepare;
    std::function<void(Sandbox&)> check;
};

TypeSetup Type(const std::string& name, int timeoutResult = 5) {
    TypeSetup t = BinType();
    t.name = name;
    t.timeoutResult = timeoutResult;
    return t;
}

std::string QuarantineLine(Sandbox& box, const std::string& cause, const std::string& name) {
    return "    " + cause + ", moved to the quarantine folder " + box.results + "quarantine/: " + name;
}

std::string ZipEntries(const std::string& archive) {
    return Capture("unzip -Z1 '" + archive + "' 2>&1");
}

std::vector<HostileCase> Cases() {
    std::vector<HostileCase> cases;

    // The guest of the second sample-type sends files under the first type's names and under a type
    // that never ran, a name that forges report fields, and its own archive: none of them reaches the
    // result folder, and the first analysis's evidence stays as its own guest sent it.
    cases.push_back(
        {"OtherAnalysesCanBeNeitherOverwrittenNorInvented",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("x.bin", kText);
             setup.types = {Type("bin"), Type("alt")};
             WriteFile(box.vm + "proband_extra.alt",
                       "upload {md5}++00+bin++procmon.csv\n"
                       "upload {md5}++00+bin++sandock.log2\n"
                       "upload {md5}++00+bin.zip\n"
                       "upload {md5}++00+dll++procmon.csv\n"
                       "upload {md5};2026-12-14 00:00:00;;a;FORGED++sandock.log2\n"
                       "upload {prefix}.zip\n");
         },
         [](Sandbox& box) {
             const std::string md5 = Md5(kText), first = md5 + "++00+bin", second = md5 + "++00+alt";
             auto log = box.Log("hostile.pref");
             EXPECT_EQ(ReadFile(box.results + first + "++procmon.csv"), "procmon.csv of " + first + "\r\n");
             EXPECT_EQ(ReadFile(box.results + first + "++sandock.log2"), "Received sandock.pref\r\n");
             for (const std::string& p : {first, second}) {
                 EXPECT_EQ(ZipEntries(box.results + p + ".zip"),
                           p + "++procmon.pml\n" + p + "++windump.pcap\n" + p + "++sample.bin\n");
                 EXPECT_TRUE(FileExists(box.results + "ready/" + p + "++ready.rdy")) << p;
             }
             for (const std::string& n : {first + "++procmon.csv", first + "++sandock.log2", first + ".zip",
                                          md5 + "++00+dll++procmon.csv"}) {
                 EXPECT_EQ(Count(log, QuarantineLine(box, "Name of another analysis", n)), 1) << n;
                 EXPECT_EQ(ReadFile(box.results + "quarantine/" + n), "forged " + n + "\r\n");
             }
             const std::string forged = md5 + ";2026-12-14 00:00:00;;a;FORGED++sandock.log2";
             EXPECT_EQ(Count(log, QuarantineLine(box, "Name holds \";\"", forged)), 1);
             EXPECT_FALSE(FileExists(box.results + md5 + "++00+dll++procmon.csv"));
             EXPECT_FALSE(FileExists(box.results + forged));
             EXPECT_EQ(
                 Count(log, "    Removed from the FTP-path, not the worker's archive: " + second + ".zip"),
                 1);
             EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
         }});

    // Without the ready marker nothing is packed: the guest's own archive is removed all the same and
    // never filed as the sample's.
    cases.push_back(
        {"GuestArchiveOnTheEmergencyPath",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("x.bin", kText);
             setup.types = {Type("bin", 3)};
             box.SetProband("no_ready");
             WriteFile(box.vm + "proband_extra.bin", "upload {prefix}.zip\n");
         },
         [](Sandbox& box) {
             const std::string p = Md5(kText) + "++00+bin";
             auto log = box.Log("hostile.pref");
             EXPECT_TRUE(ContainsInOrder(
                 log, {"    Emergency break needed!", "    Reverting VM",
                       "    Removed from the FTP-path, not the worker's archive: " + p + ".zip"}));
             EXPECT_FALSE(FileExists(box.results + p + ".zip"));
             EXPECT_EQ(ReadFile(box.results + p + "++procmon.pml"), "procmon.pml of " + p + "\r\n");
             EXPECT_FALSE(FileExists(box.results + "ready/" + p + "++ready.rdy"));
             EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
         }});

    // The guest overwrites the operator's tool: the run stops before another guest could fetch it, and
    // the changed file is out of the exchange directory.
    cases.push_back({"ChangedToolStopsTheRun",
                     [](Sandbox& box, ProfileSetup& setup) {
                         box.AddSample("a.bin", "first\n");
                         box.AddSample("b.bin", "second\n");
                         setup.types = {Type("bin")};
                         WriteFile(box.vm + "proband_extra.bin", "upload tool.exe\n");
                     },
                     [](Sandbox& box) {
                         auto log = box.Log("hostile.pref");
                         int analyses = 0;
                         for (const auto& l : log) analyses += l.rfind("Analysing:   ", 0) == 0;
                         EXPECT_EQ(analyses, 1);
                         EXPECT_EQ(
                             Count(log, QuarantineLine(box,
                                                       "Operator's file in the FTP-path changed (content "
                                                       "differs), run stopped",
                                                       "tool.exe")),
                             1);
                         EXPECT_EQ(ReadFile(box.results + "quarantine/tool.exe"), "forged tool.exe\r\n");
                         EXPECT_FALSE(FileExists(box.ftp + "tool.exe"));
                         EXPECT_TRUE(ContainsInOrder(log, {"Analysis stopped", "sandock-cpr quitted"}));
                     }});

    // The operator's scripts keep their files in the exchange directory (their current directory);
    // what the guest strews there still goes.
    cases.push_back(
        {"OperatorScriptFilesStay",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("a.bin", "first\n");
             box.AddSample("b.bin", "second\n");
             setup.types = {Type("bin")};
             setup.cprLines = {"execute.before = echo before %MD5% >> cpr-before.log",
                               "execute.after = echo after >> cpr-after.log"};
             WriteFile(box.ftp + "cpr-before.log", "earlier run\n");
             WriteFile(box.vm + "proband_extra.bin", "upload planted.txt\n");
         },
         [](Sandbox& box) {
             auto log = box.Log("hostile.pref");
             const std::string before = ReadFile(box.ftp + "cpr-before.log");
             EXPECT_EQ(before.rfind("earlier run\nbefore ", 0), 0u) << before;
             EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 3) << before;
             EXPECT_EQ(ReadFile(box.ftp + "cpr-after.log"), "after\nafter\n");
             EXPECT_EQ(Count(log, "    Removed from the FTP-path, not part of the analysis: planted.txt"), 2);
             for (const auto& l : log) {
                 EXPECT_EQ(l.find("cpr-"), std::string::npos) << l;
                 EXPECT_EQ(l.find("Operator's file"), std::string::npos) << l;
             }
             EXPECT_EQ(SortedEntries(box.ftp),
                       (std::vector<std::string>{"cpr-after.log", "cpr-before.log", "tool.exe"}));
             for (const char* s : {"first\n", "second\n"})
                 EXPECT_TRUE(FileExists(box.results + "ready/" + Md5(s) + "++00+bin++ready.rdy"));
         }});

    // The stop command hangs and is killed; the first guest runs on and keeps planting a link to a host
    // file, a hard link to it and a late copy of a packed result while the worker packs and files. No
    // host content and no second copy is filed, both analyses are marked for a second look, and the
    // exchange directory ends with the operator's tool only.
    cases.push_back(
        {"GuestThatOutlivesAForcedStop",
         [](Sandbox& box, ProfileSetup& setup) {
             box.AddSample("a.bin", "first\n");
             box.AddSample("b.bin", "second\n");
             setup.types = {Type("bin")};
             setup.timeoutStop = 2;
             box.SetVmMode("controlvm", "hang");
             WriteFile(box.root + "host-file", "host content\n");
             WriteFile(box.vm + "hostile_target", box.root + "host-file");
             WriteFile(box.vm + "proband_linger", "1");
         },
         [](Sandbox& box) {
             auto log = box.Log("hostile.pref");
             EXPECT_EQ(Count(log, "    Force needed!"), 2);
             for (const char* s : {"first\n", "second\n"}) {
                 const std::string p = Md5(s) + "++00+bin";
                 EXPECT_EQ(Count(log,
                                 "    Analysis not trustworthy (the VM had to be stopped by force), "
                                 "analyse it again: " +
                                     p),
                           1);
                 EXPECT_TRUE(FileExists(box.results + "ready/" + p + "++ready.rdy")) << p;
                 // One copy of each result: the late process log is not filed beside the archive.
                 std::vector<std::string> filed;
                 for (const std::string& e : SortedEntries(box.results))
                     if (e.rfind(p, 0) == 0) filed.push_back(e);
                 EXPECT_EQ(filed,
                           (std::vector<std::string>{p + "++procmon.csv", p + "++sandock.log2", p + ".zip"}));
             }
             EXPECT_EQ(Capture("cd '" + box.results +
                               "' && for z in *.zip; do unzip -p \"$z\"; done | grep -c 'host content'"),
                       "0\n");
             EXPECT_EQ(Capture("grep -rl 'host content' '" + box.results + "'"), "");
             EXPECT_EQ(Capture("find '" + box.results + "' -type l -o -type f -links +1"), "");
             EXPECT_EQ(ReadFile(box.root + "host-file"), "host content\n");
             EXPECT_EQ(SortedEntries(box.ftp), std::vector<std::string>{"tool.exe"});
         }});
    return cases;
}

class HostileGuest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileGuest, Run) {
    const HostileCase& c = GetParam();
    Sandbox box;
    ProfileSetup setup;
    setup.timestampSubfolders = false;
    c.prepare(box, setup);
    box.WriteProfile("hostile.pref", setup);
    EXPECT_EQ(box.RunWorker({"hostile.pref"}, 120).exitStatus, 0);
    c.check(box);
}

INSTANTIATE_TEST_SUITE_P(Guest, HostileGuest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sandock::simulated_guest
