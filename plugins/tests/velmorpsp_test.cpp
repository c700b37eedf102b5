// velmorpsp: findings, their order and the program's outer behaviour, from small fixture files.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hostile_texts.h"
#include "sandock/text.h"
#include "sandock/velmor/indicators.h"
#include "sandock/velmor/velmor.h"
#include "test_support.h"

// Passed to posix_spawn so the program under test inherits this process's environment.
extern char** environ;

namespace {

namespace velmor = sandock::velmor;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// status is the raw waitpid status and stays -1 when the program could not be started; out and err
// hold everything the program wrote to each stream.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the real program with a captured standard output and error.
RunResult RunVelmor(const std::vector<std::string>& args) {
    // The built program's path becomes argv[0], followed by the caller's arguments unchanged.
    std::vector<std::string> argv{VELMORPSP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The char pointers point into argv's strings, which outlive the spawn call below.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies onto
    // descriptors 1 and 2 do not carry the flag, so only those survive the exec.
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    pid_t pid = -1;
    RunResult r;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the read ends would never reach end-of-file after
    // the child exits and the loop below would block forever.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        ADD_FAILURE() << "cannot start " << cargv[0];
        return r;
    }
    // Polling both pipes at once means a child that fills one pipe while the test waits on the
    // other cannot stall either side.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A closed entry has fd -1, which poll ignores, and an entry with no events has
            // nothing to read.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                // A read of zero (end-of-file) or an error retires this pipe; the loop ends when
                // both are retired.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // The child is reaped only after both pipes are drained, so its output can never be cut off by
    // an early wait.
    waitpid(pid, &status, 0);
    r.status = status;
    return r;
}

// Each line gets its own trailing line feed, so an empty list gives "" and the result matches the
// program's standard output byte for byte.
std::string Join(const Lines& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

class VelmorTest : public ::testing::Test {
  protected:
    // Writes content under the test's temporary folder and returns the full path, so the file name
    // (which selects the mode) is the caller's choice.
    std::string Write(const std::string& name, const std::string& content) {
        std::string path = (dir_ / name).string();
        sandock::test::WriteFile(path, content);
        return path;
    }
    sandock::test::TempDir tmp_{"velmor-test"};
    // Declared after tmp_ so that the folder exists before its path is taken.
    const fs::path dir_ = tmp_.fsPath();
};

// A recursive A query for name, in the listing form that the capture mode reads, with the trailing
// dot added.
std::string Query(const std::string& name) {
    return "12:00:00.000000 IP 10.0.2.15.1030 > 10.0.2.3.53: 4660+ A? " + name + ". (33)";
}

// One Process Monitor CSV row in its default column order. Every field is quoted and the Result is
// SUCCESS.
std::string Event(const std::string& op, const std::string& path, const std::string& detail) {
    return "\"10:00:01.1234567\",\"sample.exe\",\"1234\",\"" + op + "\",\"" + path + "\",\"SUCCESS\",\"" +
           detail + "\"";
}

// end follows every line, the last one included; callers that need an unterminated last line cut
// it off themselves.
std::string JoinWith(const Lines& lines, const std::string& end) {
    std::string s;
    for (const auto& l : lines) s += l + end;
    return s;
}

// According to kProcmonExpected, the lowercase "writefile" row, the RegQueryValue row and the
// second event on the two-event row's HKCU\X give no finding. The second Offset 4096 write adds
// nothing new, and of the two values set on HKCU\Software\Test\Value only "second" is shown.
const Lines kProcmonInput = {
    R"("Time of Day","Process Name","PID","Operation","Path","Result","Detail")",
    Event("WriteFile", R"(C:\pagefile.sys)", "Offset: 0, Length: 4.096"),
    Event("WriteFile", R"(C:\WINDOWS\system32\evil.dll)", "Offset: 0, Length: 4.096"),
    Event("WriteFile", R"(C:\Documents and Settings\user\Local Settings\Temp\sandock.bat)", "Offset: 0"),
    Event("WriteFile", R"(C:\WINDOWS\system32\config\SOFTWARE)", "Offset: 0"),
    Event("WriteFile", R"(C:\a.b\file)", "Offset: 0"),
    Event("WriteFile", R"(C:\Temp\Dropper.EXE)", "Offset: 0"),
    Event("WriteFile", R"(C:\Temp\Dropper.EXE)", "Offset: 4096"),
    Event("writefile", R"(C:\Temp\lower.exe)", "Offset: 0"),
    Event("RegSetValue", R"(HKCU\Software\Test\Value)", "Type: REG_SZ, Length: 8, Data: first"),
    Event("RegSetValue", R"(HKCU\Software\Test\Value)", "Type: REG_SZ, Length: 8, Data: second"),
    Event("RegSetValue", R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run\updater)",
          R"(Type: REG_SZ, Length: 60, Data: C:\Temp\dropper.exe)"),
    Event("RegSetValue", R"(HKLM\System\CurrentControlSet\Services\evilsvc\ImagePath)",
          R"(Type: REG_EXPAND_SZ, Length: 40, Data: system32\evil.dll)"),
    Event("RegSetValue", R"(HKLM\SOFTWARE\Microsoft\Cryptography\RNG\Seed)",
          "Type: REG_BINARY, Length: 80, Data: 00 11 22"),
    R"("10:00:02","sample.exe","1234","RegSetValue","HKCU\X","SUCCESS","","WriteFile","C:\both.txt","SUCCESS","")",
    Event("RegQueryValue", R"(HKLM\SOFTWARE\Foo)", "Length: 12"),
};

// Worked out by hand from the bucket rule (ascending buckets, newest first within one).
const Lines kProcmonExpected = {
    R"(i;Setting registry-value "HKLM\System\CurrentControlSet\Services\evilsvc\ImagePath" => ,"SUCCESS","Type: REG_EXPAND_SZ, Length: 40, Data: system32\evil.dll")",
    R"(i;Setting registry-value "HKLM\SOFTWARE\Microsoft\Cryptography\RNG\Seed" => ,"SUCCESS","Type: REG_BINARY, Length: 80, Data: 00 11 22")",
    R"(w;Writing to executable "C:\WINDOWS\system32\evil.dll")",
    R"(a;A written file is also set as registrykey-value "HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run\updater" => "C:\Temp\Dropper.EXE")",
    R"(i;Writing to file "C:\a.b\file")",
    R"(i;Writing to file "C:\pagefile.sys")",
    R"(i;Writing to file "C:\Temp\Dropper.EXE")",
    R"(a;Setting autostart-registry-key "HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run\updater" => ,"SUCCESS","Type: REG_SZ, Length: 60, Data: C:\Temp\dropper.exe")",
    R"(w;Writing to executable "C:\Temp\Dropper.EXE")",
    R"(a;Setting autostart-registry-key "HKLM\System\CurrentControlSet\Services\evilsvc\ImagePath" => ,"SUCCESS","Type: REG_EXPAND_SZ, Length: 40, Data: system32\evil.dll")",
    R"(a;Writing to executable "C:\WINDOWS\system32\evil.dll" in a risky place)",
    R"(i;Setting registry-value "HKCU\Software\Test\Value" => ,"SUCCESS","Type: REG_SZ, Length: 8, Data: second")",
    R"(i;Writing to file "C:\WINDOWS\system32\evil.dll")",
    R"(i;Writing to file "C:\Documents and Settings\user\Local Settings\Temp\sandock.bat")",
    R"(i;Writing to file "C:\both.txt")",
    R"(i;Setting registry-value "HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run\updater" => ,"SUCCESS","Type: REG_SZ, Length: 60, Data: C:\Temp\dropper.exe")",
};

// The AAAA query, the answer line and the query without "+" (no recursion wanted) do not appear in
// kCaptureExpected; only the recursive A queries are reported.
const Lines kCaptureInput = {
    "reading from file -, link-type EN10MB (Ethernet)",
    Query("www.example.com"),
    "12:00:00.100000 IP 10.0.2.15.1031 > 10.0.2.3.53: 4661+ AAAA? www.example.ru. (32)",
    Query("evil.example.RU"),
    "12:00:00.300000 IP 10.0.2.3.53 > 10.0.2.15.1032: 4662 1/0/0 A 192.0.2.1 (51)",
    Query("cdn.example.tw"),
    Query("update.example.org"),
    Query("info.example.info"),
    "12:00:00.700000 IP 10.0.2.15.1036 > 10.0.2.3.53: 4666 A? norecursion.example.ru. (35)",
};

// With the default bad-TLD list, .RU is matched whatever its case, and .tw is matched too, while
// .org, .info and .com are not.
const Lines kCaptureExpected = {
    R"(a;Suspicious TLD resolving "evil.example.RU")",
    R"(w;Resolving "evil.example.RU")",
    R"(w;Resolving "cdn.example.tw")",
    R"(a;Suspicious TLD resolving "cdn.example.tw")",
    R"(w;Resolving "info.example.info")",
    R"(w;Resolving "update.example.org")",
    R"(w;Resolving "www.example.com")",
};

TEST_F(VelmorTest, BannerWithoutResultFile) {
    const std::string banner =
        "\nvelmorpsp\n=========\n\nVersion: 0.1 (Build 38)\n\nUsage: velmorpsp _resultfile_ "
        "[\"_badtlds_\"]\n\n"
        "       _resultfile_ ... A specific resultfile.\n"
        "       _badtlds_ ...... A comma-separated list of potentially bad TLDs.\n\n";
    // No argument, an empty file name, and an empty file name with a TLD list all print the
    // banner, with status 0 and nothing on standard error.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {""}, {"", "ru"}}) {
        RunResult r = RunVelmor(args);
        EXPECT_EQ(r.out, banner);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    }
}

TEST_F(VelmorTest, ProcessMonitorFindingsInBucketOrder) {
    // CRLF line ends; both the library call and the real program must give the same hand-worked
    // list.
    std::string path = Write("md5++00+exe++procmon.csv", JoinWith(kProcmonInput, "\r\n"));
    EXPECT_EQ(velmor::AnalyzeFile(path, ""), kProcmonExpected);
    RunResult r = RunVelmor({path});
    EXPECT_EQ(r.out, Join(kProcmonExpected));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST_F(VelmorTest, CaptureFindingsInBucketOrder) {
    std::string path = Write("md5++00+exe++windump.txt", JoinWith(kCaptureInput, "\n"));
    EXPECT_EQ(velmor::AnalyzeFile(path, ""), kCaptureExpected);
    EXPECT_EQ(RunVelmor({path}).out, Join(kCaptureExpected));
}

// Every kind of line end, and none at the end of the file, splits lines the same way.
TEST_F(VelmorTest, LineEndVariants) {
    // Six line-end forms, including a NUL byte and the mixed pairs "\n\r" and "\r\r\n", must all
    // split lines the same way.
    for (const std::string& end : Lines{"\n", "\r", "\r\n", std::string(1, '\0'), "\n\r", "\r\r\n"}) {
        // end[0] is printed as its number, because the NUL and CR forms would not show in the
        // trace.
        SCOPED_TRACE("line end " + std::to_string(end.size()) + " bytes, first " + std::to_string(end[0]));
        std::string capture = JoinWith(kCaptureInput, end);
        EXPECT_EQ(velmor::AnalyzeFile(Write("a++windump.txt", capture), ""), kCaptureExpected);
        // Drops the final end mark so that an unterminated last line is still analysed.
        capture.resize(capture.size() - end.size());  // no end mark after the last line
        EXPECT_EQ(velmor::AnalyzeFile(Write("b++windump.txt", capture), ""), kCaptureExpected);
        std::string procmon = JoinWith(kProcmonInput, end);
        EXPECT_EQ(velmor::AnalyzeFile(Write("c++procmon.csv", procmon), ""), kProcmonExpected);
    }
}

// Lines cut by chunk boundaries anywhere (down to one byte per read) give the same result.
TEST_F(VelmorTest, ChunkBoundariesDoNotMatter) {
    std::string capture = Write("x++windump.txt", JoinWith(kCaptureInput, "\r\n"));
    std::string procmon = Write("x++procmon.csv", JoinWith(kProcmonInput, "\n"));
    // Chunks of 1, 2, 3 and 7 bytes cut inside almost every line and every CRLF pair; 333 bytes
    // cuts at irregular places.
    for (std::size_t chunk : {1, 2, 3, 7, 64, 333}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        velmor::Analyzer a(velmor::Mode::kCapture, velmor::BadTldList(""));
        velmor::ScanFile(capture, a, chunk);
        EXPECT_EQ(a.Finish(), kCaptureExpected);
        velmor::Analyzer b(velmor::Mode::kProcessMonitor, velmor::BadTldList(""));
        velmor::ScanFile(procmon, b, chunk);
        EXPECT_EQ(b.Finish(), kProcmonExpected);
    }
}

TEST_F(VelmorTest, BadTldArgumentForms) {
    // One query per TLD, so each alarm below can be traced to one argument.
    Lines input;
    for (auto n : {"www.example.ru", "a.example.cn", "b.example.in", "c.example.nf", "d.example.fo",
                   "e.example.tw", "f.example.com", "g.x"}) {
        input.push_back(Query(n));
    }
    std::string path = Write("s++windump.txt", JoinWith(input, "\n"));
    struct Case {
        std::string arg;
        Lines alarms;  // the "a;" lines, in output order
    };
    const Lines defaults = {R"(a;Suspicious TLD resolving "www.example.ru")",
                            R"(a;Suspicious TLD resolving "e.example.tw")",
                            R"(a;Suspicious TLD resolving "a.example.cn")"};
    // Leading dots and letter case in the argument are ignored, and an argument with nothing left
    // after the dots falls back to the defaults. Alarms come out in bucket order, not argument
    // order.
    const std::vector<Case> cases = {
        {"", defaults},
        {"...", defaults},  // only dots: nothing left, so the default list
        {".RU,.Cn",
         {R"(a;Suspicious TLD resolving "www.example.ru")", R"(a;Suspicious TLD resolving "a.example.cn")"}},
        {"TW", {R"(a;Suspicious TLD resolving "e.example.tw")"}},
        // A plain substring test: a four-letter word matches every pair of its letters.
        {"info",
         {R"(a;Suspicious TLD resolving "d.example.fo")", R"(a;Suspicious TLD resolving "b.example.in")",
          R"(a;Suspicious TLD resolving "c.example.nf")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("argument '" + c.arg + "'");
        Lines alarms;
        for (const auto& l : velmor::AnalyzeFile(path, c.arg)) {
            // rfind(prefix, 0) == 0 is a starts-with test.
            if (l.rfind("a;", 0) == 0) alarms.push_back(l);
        }
        EXPECT_EQ(alarms, c.alarms);
        // The real program's output for the same argument must equal the library's full list, not
        // just its alarms.
        EXPECT_EQ(RunVelmor({path, c.arg}).out, Join(velmor::AnalyzeFile(path, c.arg)));
    }
}

// Output follows the buckets, not the input; lines sharing a bucket come newest first, and seeing a line
// again does not move it.
TEST_F(VelmorTest, OrderIsBucketOrderNotInputOrder) {
    Lines input;
    // host0 is queried first and again last.
    for (auto n : {"alpha.example.com", "beta.example.com", "gamma.example.com", "host0.example.com",
                   "host143.example.com", "host264.example.com", "host0.example.com"}) {
        input.push_back(Query(n));
    }
    // host0 and host264 share bucket 370. host264 is printed before host0, because the later line
    // comes first within a bucket and the repeat of host0 does not move it.
    EXPECT_EQ(velmor::KeyBucket(R"(w;Resolving "host0.example.com")"), 370u);
    EXPECT_EQ(velmor::KeyBucket(R"(w;Resolving "host264.example.com")"), 370u);
    const Lines expected = {
        R"(w;Resolving "beta.example.com")",    R"(w;Resolving "gamma.example.com")",
        R"(w;Resolving "host264.example.com")", R"(w;Resolving "host143.example.com")",
        R"(w;Resolving "host0.example.com")",   R"(w;Resolving "alpha.example.com")",
    };
    EXPECT_EQ(velmor::AnalyzeFile(Write("o++windump.txt", JoinWith(input, "\n")), ""), expected);
}

// KeyHash multiplies by 65599 and adds each byte as a signed char, wrapping at 32 bits. For
// example "ab" gives 97 × 65599 + 98 = 6363201. KeyBucket is that hash modulo 512.
TEST(VelmorHash, SignedBytesAndWrapAround) {
    // 0x80 counts as -128; long keys wrap at 32 bits.
    EXPECT_EQ(velmor::KeyHash("\x80"), static_cast<uint32_t>(-128));
    EXPECT_EQ(velmor::KeyHash("ab"), 97u * 65599u + 98u);
    EXPECT_EQ(velmor::KeyHash("abcdef"), 2534611139u);
    EXPECT_EQ(velmor::KeyBucket("\xff\xfe"),
              (static_cast<uint32_t>(-1) * 65599u + static_cast<uint32_t>(-2)) % 512u);
}

TEST_F(VelmorTest, RepeatedLinesGiveOneFinding) {
    // 100 identical query lines give one "w" and one "a" finding, not a hundred of each.
    Lines capture(100, Query("repeat.example.ru"));
    EXPECT_EQ(
        velmor::AnalyzeFile(Write("r++windump.txt", JoinWith(capture, "\n")), ""),
        (Lines{R"(w;Resolving "repeat.example.ru")", R"(a;Suspicious TLD resolving "repeat.example.ru")"}));
    Lines procmon(100, Event("WriteFile", R"(C:\x.txt)", "Offset: 0"));
    EXPECT_EQ(velmor::AnalyzeFile(Write("r++procmon.csv", JoinWith(procmon, "\n")), ""),
              Lines{R"(i;Writing to file "C:\x.txt")"});
}

// The mode comes from the name only, case-sensitively, and the capture listing wins.
TEST_F(VelmorTest, ModeByFileName) {
    std::string capture = JoinWith(kCaptureInput, "\n");
    std::string procmon = JoinWith(kProcmonInput, "\n");
    struct Case {
        std::string name;
        std::string content;
        Lines expected;
    };
    // Capture mode wins when the name ends in "++windump.txt" or "++hostcapture.txt". A name with
    // "procmon.csv" appended, a name with different case, and an unrelated name all give no
    // findings, even when the content would match.
    const std::vector<Case> cases = {
        {"m++procmon.csv.windump.txt", capture, kCaptureExpected},
        {"m++windump.txt.procmon.csv", procmon, {}},
        {"m++ProcMon.csv", procmon, {}},
        {"m++procmon.CSV", procmon, {}},
        {"m++Windump.txt", capture, {}},
        {"m++hostcapture.txt", capture, kCaptureExpected},
        {"m++hostcapture.txt.procmon.csv", procmon, {}},
        {"m++HostCapture.txt", capture, {}},
        {"m++screenshot.png", capture, {}},
        {"m++sandock.log2", procmon, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Write(c.name, c.content);
        EXPECT_EQ(velmor::AnalyzeFile(path, ""), c.expected);
        RunResult r = RunVelmor({path});
        EXPECT_EQ(r.out, Join(c.expected));
        EXPECT_EQ(r.err, "");
    }
}

// Files that cannot be read produce nothing, quietly, and never hang (a FIFO has no writer here).
TEST_F(VelmorTest, UnreadableInputsGiveNothing) {
    // A directory, a FIFO that no process writes to, a name that does not exist, and a file with
    // mode 0.
    fs::create_directory(dir_ / "d++procmon.csv");
    ASSERT_EQ(mkfifo((dir_ / "f++windump.txt").c_str(), 0600), 0);
    std::string noRead = Write("n++procmon.csv", JoinWith(kProcmonInput, "\n"));
    chmod(noRead.c_str(), 0);
    for (const std::string name :
         {"d++procmon.csv", "f++windump.txt", "missing++procmon.csv", "n++procmon.csv"}) {
        SCOPED_TRACE(name);
        // A process with root rights can still read the mode-0 file, so that case would test
        // nothing.
        if (name[0] == 'n' && access(noRead.c_str(), R_OK) == 0) continue;  // running as root
        RunResult r = RunVelmor({(dir_ / name).string()});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    }
}

// Lines beyond a megabyte pass whether they hold a pattern or are in its way; what is kept of a field
// in them is cut at the limit and marked.
TEST_F(VelmorTest, LinesLongerThanAMegabyte) {
    using velmor::kCutMark;
    using velmor::kFieldLimit;
    // 1.5 MiB of one character with no pattern in it, well beyond a megabyte.
    std::string junk(1536 * 1024, 'x');
    // A host name longer than the field limit, ending in the default-bad .ru.
    std::string longName = std::string(1200 * 1024, 'a') + ".example.ru";
    // The junk lines before and after make the analyser carry long partial lines across its reads.
    std::string capture = junk + "\n" + Query("after.example.com") + "\r\n" + Query(longName) + "\n" + junk;
    RunResult r = RunVelmor({Write("l++windump.txt", capture)});
    // No host name is that long: the cut one gets no TLD judgement.
    EXPECT_TRUE(r.out ==
                Join({R"(w;Resolving "after.example.com")",
                      "w;Resolving \"" + longName.substr(0, kFieldLimit) + std::string(kCutMark) + "\""}))
        << "output of " << r.out.size() << " bytes differs";

    std::string longPath = "C:\\" + std::string(1100 * 1024, 'p') + "\\drop.exe";
    // No line end between the junk and the second event, so the event sits at the end of a 1.5 MiB
    // line.
    std::string procmon =
        Event("WriteFile", longPath, junk) + "\n" + junk + Event("WriteFile", R"(C:\y.txt)", "");
    Lines got = velmor::AnalyzeFile(Write("l++procmon.csv", procmon), "");
    // Sorted before comparing, so only the set of findings is checked here and not their bucket
    // order.
    std::sort(got.begin(), got.end());
    // The second event shares its line with the junk in front of it: still one line, still found.
    const Lines expected = {
        "i;Writing to file \"" + longPath.substr(0, kFieldLimit) + std::string(kCutMark) + "\"",
        R"(i;Writing to file "C:\y.txt")"};
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == expected[i]) << "finding " << i << " differs";
}

// A field is kept whole up to the limit and cut one byte beyond it, in every kind of event.
TEST_F(VelmorTest, FieldsAreCutBeyondTheLimit) {
    using velmor::kFieldLimit;
    const std::string mark(velmor::kCutMark);
    auto text = [](std::size_t n, char c) { return std::string(n, c); };
    // 3 + (limit − 7) + 4 characters, so exactly kFieldLimit long; overLimit below is one longer.
    std::string atLimit = "C:\\" + text(kFieldLimit - 7, 'p') + ".exe";  // exactly the limit
    std::string overLimit = "C:\\" + text(kFieldLimit - 6, 'p') + ".exe";
    std::string key = R"(HKCU\K)";
    std::string longKey = "HKCU\\" + text(kFieldLimit, 'k');
    std::string longData = text(2 * kFieldLimit, 'd');
    struct Case {
        std::string name, content;
        Lines expected;
    };
    // A cut path loses its ".exe", so it gives only the "i" finding and no "w". A cut host name
    // loses its TLD, so it gets no alarm. A cut key shows only the cut mark as its remainder. A
    // cut remainder keeps kFieldLimit − 1 bytes, because its leading quote is dropped.
    const std::vector<Case> cases = {
        {"path at the limit",
         Event("WriteFile", atLimit, ""),
         {"i;Writing to file \"" + atLimit + "\"", "w;Writing to executable \"" + atLimit + "\""}},
        {"path beyond",
         Event("WriteFile", overLimit, ""),
         {"i;Writing to file \"" + overLimit.substr(0, kFieldLimit) + mark + "\""}},
        {"key beyond",
         Event("RegSetValue", longKey, "Data: 1"),
         {"i;Setting registry-value \"" + longKey.substr(0, kFieldLimit) + mark + "\" => " + mark}},
        // The remainder begins with the quote closing the Path column; what is shown drops it.
        {"remainder beyond",
         Event("RegSetValue", key, longData),
         {"i;Setting registry-value \"" + key + "\" => " +
          (",\"SUCCESS\",\"" + longData).substr(0, kFieldLimit - 1) + mark}},
        {"name at the limit",
         Query(text(kFieldLimit - 3, 'n') + ".ru"),
         {"w;Resolving \"" + text(kFieldLimit - 3, 'n') + ".ru\"",
          "a;Suspicious TLD resolving \"" + text(kFieldLimit - 3, 'n') + ".ru\""}},
        {"name beyond",
         Query(text(kFieldLimit - 2, 'n') + ".ru"),
         {"w;Resolving \"" + text(kFieldLimit - 2, 'n') + ".r" + mark + "\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capture lines start with the time "12:", so they are written under a capture name;
        // everything else under a Process Monitor name.
        std::string file = c.content.rfind("12:", 0) == 0 ? "c++windump.txt" : "c++procmon.csv";
        Lines got = velmor::AnalyzeFile(Write(file, c.content + "\r\n"), "");
        std::sort(got.begin(), got.end());
        Lines want = c.expected;
        std::sort(want.begin(), want.end());
        EXPECT_TRUE(got == want) << got.size() << " findings, " << want.size() << " expected";
    }
}

// A 64 MB line that starts like an event and never ends: memory stays far below the line's size.
TEST_F(VelmorTest, EndlessEventLineKeepsLittle) {
    // The Detail field is opened and never closed, and the file has no line end at all.
    std::string path = (dir_ / "e++procmon.csv").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "\"1\",\"s.exe\",\"1\",\"RegSetValue\",\"HKCU\\K\",\"SUCCESS\",\"";
        std::string block(1 << 20, 'v');
        // 64 blocks of 1 MiB, large enough that keeping the whole line would be plainly visible.
        for (int i = 0; i < 64; ++i) out << block;
    }
    RunResult r = RunVelmor({path});
    // Expected output: the prefix, kFieldLimit − 1 kept bytes of the remainder, the cut mark, and
    // one line feed.
    EXPECT_EQ(r.out.size(), std::string("i;Setting registry-value \"HKCU\\K\" => ").size() +
                                velmor::kFieldLimit - 1 + velmor::kCutMark.size() + 1);
}

// What a registry finding shows after the key: the rest of the line, up to a repetition of the key.
TEST_F(VelmorTest, RegistryValueRemainder) {
    struct Case {
        std::string line, expected;
    };
    // The remainder runs from the quote that closes the Path column to the end of the line, and it
    // stops early where the key appears again in it.
    const std::vector<Case> cases = {
        {Event("RegSetValue", R"(HKCU\K)", R"(Data: C:\x)"),
         R"(i;Setting registry-value "HKCU\K" => ,"SUCCESS","Data: C:\x")"},
        // The value names its own key: the remainder ends there.
        {Event("RegSetValue", R"(HKCU\K)", R"(Data: HKCU\K\sub)"),
         R"(i;Setting registry-value "HKCU\K" => ,"SUCCESS","Data: )"},
        // An empty Path column still shows the Result and Detail columns.
        {Event("RegSetValue", "", "Data: 1"), R"(i;Setting registry-value "" => ,"SUCCESS","Data: 1")"},
        // Control bytes in other columns are plain data.
        {"\"10:00\",\"a\x01b.exe\",\"1\",\"RegSetValue\",\"HKCU\\K\",\"SUCCESS\",\"Data: \x01\"",
         "i;Setting registry-value \"HKCU\\K\" => ,\"SUCCESS\",\"Data: \x01\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(velmor::AnalyzeFile(Write("k++procmon.csv", c.line + "\r\n"), ""), Lines{c.expected});
    }
}

// The check of written files named in registry values, against a plain comparison of every value with
// every written file, over generated events with shared, nested and differently cased file names.
TEST_F(VelmorTest, WrittenFilesInValuesMatchThePlainComparison) {
    // Names with one dot, several dots and no dot, plus case variants such as a.exe and A.EXE, so
    // that matches by extension and by substring overlap.
    const std::vector<std::string> names = {"a.exe",  "A.EXE",   "ba.exe", "x.dll", "x.d",
                                            "readme", "r.e.a.d", "b.txt",  "abc.t", "t"};
    const std::vector<std::string> folders = {R"(C:\)", R"(C:\Temp\)", "C:/unix/", "D:/x.y/", ""};
    // A fixed linear congruential sequence makes the generated events the same on every run;
    // next(n) uses the bits above the lowest eight, modulo n.
    unsigned seed = 12345;
    auto next = [&](std::size_t n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::size_t>((seed >> 8) % n);
    };
    std::string csv;
    std::vector<std::string> writes;  // distinct paths with an extension, in no particular order
    std::map<std::string, std::string> values;
    for (int i = 0; i < 400; ++i) {
        if (next(2) == 0) {
            std::string path = folders[next(folders.size())] + names[next(names.size())];
            csv += Event("WriteFile", path, "Offset: 0") + "\r\n";
            // Only paths whose Extension is not empty count as written files for this check, and
            // each is kept once.
            if (!velmor::Extension(path).empty() &&
                std::find(writes.begin(), writes.end(), path) == writes.end())
                writes.push_back(path);
        } else {
            std::string key = R"(HKCU\Software\V)" + std::to_string(next(40));
            std::string data = "Data: " + names[next(names.size())] + " and " + names[next(names.size())];
            csv += Event("RegSetValue", key, data) + "\r\n";
            // A later value for the same key replaces the earlier one, as the registry findings
            // keep only the last value.
            values[key] = ",\"SUCCESS\",\"" + data + "\"";
        }
    }
    Lines got;
    for (const auto& line : velmor::AnalyzeFile(Write("w++procmon.csv", csv), "")) {
        if (line.rfind("a;A written file", 0) == 0) got.push_back(line);
    }
    Lines expected;
    for (const auto& [key, rest] : values) {
        std::string lowerRest = velmor::AsciiLower(rest);
        for (const auto& path : writes) {
            // Only the text after the last forward slash is compared; backslash paths are compared
            // whole. The comparison ignores ASCII case.
            std::string part = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
            if (lowerRest.find(velmor::AsciiLower(part)) != std::string::npos) {
                expected.push_back("a;A written file is also set as registrykey-value \"" + key + "\" => \"" +
                                   path + "\"");
            }
        }
    }
    // Makes sure the generated events produce enough matches for the comparison to mean something.
    ASSERT_GT(expected.size(), 50u);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// The fuzz target's seed inputs, checked the way the target checks them: fed whole and fed in pieces of
// every size from 1 to 8 bytes, the findings are the same.
TEST(VelmorSeeds, SameFindingsWholeAndInPieces) {
    std::size_t seeds = 0;
    for (const auto& entry : fs::directory_iterator(VELMOR_FUZZ_SEEDS)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string input = sandock::test::ReadFile(entry.path().string());
        ASSERT_FALSE(input.empty());
        // Bit 0 of the first byte chooses the mode, exactly as in the fuzz target; the rest of the
        // file is the content.
        auto mode = (input[0] & 1) != 0 ? velmor::Mode::kCapture : velmor::Mode::kProcessMonitor;
        std::string_view bytes = std::string_view(input).substr(1);
        velmor::Analyzer whole(mode, velmor::BadTldList(""));
        whole.Feed(bytes);
        Lines expected = whole.Finish();
        EXPECT_FALSE(expected.empty());
        for (std::size_t piece = 1; piece <= 8; ++piece) {
            velmor::Analyzer pieces(mode, velmor::BadTldList(""));
            // Equal-sized pieces here, where the fuzz target varies the size from piece to piece.
            for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.Feed(bytes.substr(at, piece));
            EXPECT_TRUE(pieces.Finish() == expected) << "pieces of " << piece;
        }
        ++seeds;
    }
    // Guards against an empty or wrongly configured seed folder passing without any check.
    EXPECT_GE(seeds, 4u);
}

TEST(VelmorParts, Extension) {
    struct Case {
        std::string path, ext;
    };
    // The extension is the text after the last dot, and only a forward slash ends it:
    // "C:\a.b\file" gives "b\file", "C:/a.b/file" gives "", and a trailing dot gives "".
    for (const auto& c : std::vector<Case>{{R"(C:\x\y.DLL)", "DLL"},
                                           {R"(C:\a.b\file)", R"(b\file)"},
                                           {"C:/a.b/file", ""},
                                           {R"(C:\WINDOWS\system32\config\SOFTWARE)", ""},
                                           {"C:\\end.", ""},
                                           {"x.tar.gz", "gz"}}) {
        EXPECT_EQ(velmor::Extension(c.path), c.ext) << c.path;
    }
}

// --- indicator mode ------------------------------------------------------------------------------

Lines Indicators(const std::string& path) {
    Lines lines;
    // Each line handed to the callback is already formatted as a kind, a TAB and a value.
    velmor::IndicatorsOfFile(path, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

// A capture listing line; family is "IP6" for IPv6 traffic.
std::string Capture(const std::string& from, const std::string& to, const std::string& rest,
                    const std::string& family = "IP") {
    return "12:00:00.000000 " + family + " " + from + " > " + to + ": " + rest;
}

TEST_F(VelmorTest, IndicatorsOfSmallFixtures) {
    // Exactly the length the scanner keeps of a line, so any line that holds it together with a
    // prefix is longer than that.
    const std::string big(velmor::IndicatorScanner::kLineKeep, 'x');
    struct Case {
        std::string name, input, expected;
    };
    // The expected output is sorted and free of duplicates. Dropper.EXE appears once, pagefile.sys
    // and sandock.bat give nothing, an arrow inside a key is escaped, a value without Data gives
    // the key alone, and each distinct value of one key gives its own line.
    const std::vector<Case> cases = {
        {"events++procmon.csv",
         JoinWith({R"("Time of Day","Process Name","PID","Operation","Path","Result","Detail")",
                   Event("WriteFile", R"(C:\Temp\Dropper.EXE)", "Offset: 0"),
                   Event("WriteFile", R"(C:\Temp\Dropper.EXE)", "Offset: 4096"),
                   Event("WriteFile", R"(C:\pagefile.sys)", "Offset: 0"),
                   Event("WriteFile", R"(C:\Documents and Settings\u\Local Settings\Temp\sandock.bat)", "x"),
                   Event("WriteFile", R"(C:\WINDOWS\system32\config\SOFTWARE)", "Offset: 0"),
                   Event("RegSetValue", R"(HKCU\Run\a)", R"(Type: REG_SZ, Length: 8, Data: C:\x.exe /q)"),
                   Event("RegSetValue", R"(HKCU\Run\a)", "Type: REG_SZ, Length: 8, Data: second"),
                   Event("RegSetValue", R"(HKCU\No\Data)", "Type: REG_NONE"),
                   Event("RegSetValue", R"(HKCU\Key => with arrow)", "Type: REG_SZ, Data: v => w"),
                   Event("Process Create", R"(C:\WINDOWS\system32\cmd.exe)",
                         R"(PID: 3120, Command line: ""C:\WINDOWS\system32\cmd.exe"" /c del x)"),
                   Event("Process Start", "", "Parent PID: 1, Command line: ignored.exe"),
                   Event("RegQueryValue", R"(HKLM\SOFTWARE\Foo)", "Length: 12")},
                  "\r\n"),
         "path\tC:\\Temp\\Dropper.EXE\n"
         "path\tC:\\WINDOWS\\system32\\config\\SOFTWARE\n"
         "process\t\"C:\\WINDOWS\\system32\\cmd.exe\" /c del x\n"
         "regkey\tHKCU\\Key =\\x3e with arrow => v => w\n"
         "regkey\tHKCU\\No\\Data\n"
         "regkey\tHKCU\\Run\\a => C:\\x.exe /q\n"
         "regkey\tHKCU\\Run\\a => second\n"},
        // Without a header line the columns are Process Monitor's default ones; with one, its own.
        {"noheader++procmon.csv", Event("WriteFile", R"(C:\a.txt)", "") + "\n", "path\tC:\\a.txt\n"},
        {"columns++procmon.csv",
         "\"Operation\",\"Detail\",\"Path\"\n\"WriteFile\",\"\",\"C:\\b.txt\"\n"
         "\"x\",\"y\",\"WriteFile\",\"C:\\not-a-path.txt\"\n",
         "path\tC:\\b.txt\n"},
        // A line longer than is kept: a value that does not end within it is not given, the key of a
        // registry value with long data is.
        {"long++procmon.csv",
         Event("WriteFile", "C:\\" + big, "") + "\n" + Event("RegSetValue", R"(HKCU\Long)", "Data: " + big) +
             "\n" + Event("WriteFile", R"(C:\after.txt)", "") + "\n",
         "path\tC:\\after.txt\nregkey\tHKCU\\Long\n"},
        {"net++windump.txt",
         JoinWith(
             {Capture("10.0.2.15.1030", "10.0.2.3.53", "4660+ A? Update.Example.COM. (33)"),
              Capture("10.0.2.15.1031", "10.0.2.3.53", "4661+ AAAA? update.example.com. (33)"),
              Capture("10.0.2.15.1032", "10.0.2.3.53", "4662+ PTR? 10.113.0.203.in-addr.arpa. (44)"),
              Capture("10.0.2.3.53", "10.0.2.15.1030",
                      "4660 2/0/0 CNAME cdn.example.com., A 198.51.100.7 (70)"),
              Capture("10.0.2.15.1040", "198.51.100.7.80",
                      "Flags [P.], seq 1:80, ack 1, win 64240, length 79: HTTP: GET /a?b=1 HTTP/1.1"),
              Capture("10.0.2.15.1041", "203.0.113.9.8080", "Flags [P.], length 9: HTTP: POST /up HTTP/1.1"),
              Capture("203.0.113.9.8080", "10.0.2.15.1041", "Flags [P.], length 9: HTTP: HTTP/1.1 200 OK"),
              Capture("fe80::1.546", "ff02::1:2.547", "dhcp6 solicit", "IP6"),
              Capture("2001:db8::15.1050", "2001:DB8:0:0::80.443", "Flags [S], length 0", "IP6"),
              Capture("10.0.2.15", "192.168.1.1", "ICMP echo request, id 1, seq 1, length 64"),
              Capture("10.0.2.15.1042", "172.16.0.1.80", "Flags [S], length 0"),
              "garbage IP line without > arrows"},
             "\n"),
         "domain\tupdate.example.com\n"
         "ip\t198.51.100.7\n"
         "ip\t2001:db8::15\n"
         "ip\t2001:db8::80\n"
         "ip\t203.0.113.9\n"
         "url\thttp://203.0.113.9:8080/up\n"
         "url\thttp://update.example.com/a?b=1\n"},
        {"other++screen.png", Event("WriteFile", R"(C:\a.txt)", "") + "\n", ""},
    };
    for (const auto& c : cases) {
        std::string path = Write(c.name, c.input);
        EXPECT_EQ(Join(Indicators(path)), c.expected) << c.name;
        // The same in pieces of any size.
        velmor::IndicatorScanner pieces(velmor::ModeForPath(c.name));
        // 7-byte pieces split lines, CRLF pairs and quoted fields at varying places.
        for (std::size_t at = 0; at < c.input.size(); at += 7)
            pieces.Feed(std::string_view(c.input).substr(at, 7));
        Lines lines;
        pieces.Finish([&](std::string_view kind, std::string_view value) {
            lines.push_back(velmor::IndicatorLine(kind, value));
        });
        EXPECT_EQ(Join(lines), c.expected) << c.name << " in pieces";
    }
}

TEST(VelmorIndicators, LocalAddresses) {
    // An unparseable string counts as local. 172.31 and 100.64 are inside the local ranges while
    // 172.32 and 100.128 are not, and an IPv4-mapped IPv6 address is judged by its IPv4 part.
    for (const char* local : {"10.1.2.3", "127.0.0.1", "169.254.1.1", "172.31.0.1", "192.168.0.1",
                              "100.64.0.1", "224.0.0.251", "255.255.255.255", "0.0.0.0", "::", "::1",
                              "fe80::1", "fd00::1", "ff02::1", "::ffff:10.0.0.1", "not an address"})
        EXPECT_TRUE(velmor::IsLocalAddress(local)) << local;
    for (const char* remote :
         {"8.8.8.8", "172.32.0.1", "100.128.0.1", "198.51.100.7", "2001:db8::1", "::ffff:8.8.8.8"})
        EXPECT_FALSE(velmor::IsLocalAddress(remote)) << remote;
}

// The program over the synthetic example set, and guest texts that must stay one line each.
TEST_F(VelmorTest, IndicatorModeOfTheProgram) {
    const std::string examples = SANDOCK_EXAMPLES_DIR "/";
    struct Case {
        std::string file, expected;
    };
    for (const auto& c : std::vector<Case>{
             {"bddb2536deda1d74617ffb804a8981e7++00+exe++procmon.csv",
              "path\tC:\\Documents and Settings\\analyst\\Local Settings\\Temp\\notes.txt\n"
              "path\tC:\\Documents and Settings\\analyst\\Local Settings\\Temp\\svchelp.dll\n"
              "path\tC:\\WINDOWS\\system32\\wuauhelp.exe\n"
              "process\t\"C:\\WINDOWS\\system32\\cmd.exe\" /c start wuauhelp.exe\n"
              "regkey\tHKCU\\Software\\ExampleVendor\\Settings\\LastRun => 1\n"
              "regkey\tHKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\svchelp => rundll32.exe "
              "C:\\Documents and Settings\\analyst\\Local Settings\\Temp\\svchelp.dll,Start\n"},
             {"bddb2536deda1d74617ffb804a8981e7++00+exe++windump.txt",
              "domain\tcdn.example-mirror.ru\ndomain\tupdate.example.com\nip\t203.0.113.10\n"
              "url\thttp://cdn.example-mirror.ru/payload/stage2.bin\n"},
             {"020107e6f5e35b250310b55363a1aa81++00+URL++windump.txt",
              "domain\tdownloads.example-mirror.ru\n"},
             {"020107e6f5e35b250310b55363a1aa81++00+URL++sandock.log2", ""},
         }) {
        RunResult r = RunVelmor({"--indicators", examples + c.file});
        EXPECT_EQ(r.status, 0) << c.file;
        EXPECT_EQ(r.out, c.expected) << c.file;
    }
    // Without a file the indicator mode prints nothing; a link prints nothing either.
    EXPECT_EQ(RunVelmor({"--indicators"}).out, "");
    std::string target = Write("target++procmon.csv", Event("WriteFile", R"(C:\a.txt)", "") + "\n");
    // A symbolic link to a valid file is not followed and gives no output.
    fs::create_symlink(target, dir_ / "link++procmon.csv");
    EXPECT_EQ(RunVelmor({"--indicators", (dir_ / "link++procmon.csv").string()}).out, "");

    std::string csv, capture;
    std::size_t lines = 0;
    for (const auto& text : sandock::test::HostileTexts()) {
        // A CSV field cannot hold a line end: those texts end their line early, like a real export's.
        if (text.find_first_of("\r\n") != std::string::npos) continue;
        // Doubling the quotes escapes them the CSV way, so each text stays inside its field.
        std::string quoted = sandock::ReplaceAll(text, "\"", "\"\"");
        csv += Event("WriteFile", quoted, "") + "\n" + Event("RegSetValue", quoted, "Data: " + quoted) +
               "\n" + Event("Process Create", "x", "Command line: " + quoted) + "\n";
        // Each text adds three events; the check below expects exactly one output line per event.
        lines += 3;
    }
    for (const auto& text : sandock::test::HostileTexts())
        capture +=
            Capture("10.0.2.15.1040", "198.51.100.7.80", "length 9: HTTP: GET /" + text + " HTTP/1.1") + "\n";
    RunResult procmon = RunVelmor({"--indicators", Write("hostile++procmon.csv", csv)});
    RunResult net = RunVelmor({"--indicators", Write("hostile++windump.txt", capture)});
    EXPECT_EQ(std::count(procmon.out.begin(), procmon.out.end(), '\n'), static_cast<long>(lines))
        << procmon.out;
    // Markup in a URL path is passed on as text; only control characters are escaped.
    EXPECT_NE(net.out.find("url\thttp://198.51.100.7/</script><script>"), std::string::npos) << net.out;
    for (const std::string& out : {procmon.out, net.out}) {
        // Every output line must have exactly one TAB and no control characters in its value,
        // including the two-byte C1 sequence.
        for (const auto& line : sandock::SplitAtLineFeeds(out, false)) {
            EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
            EXPECT_FALSE(sandock::HasControlCharacters(line.substr(line.find('\t') + 1))) << line;
            EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
        }
    }
    // Escape and bell bytes appear as \x1b and \x07 text, so a terminal showing the output does
    // not act on them.
    EXPECT_NE(procmon.out.find("path\t\\x1b]0;window title\\x07\\x1b[2J\n"), std::string::npos)
        << procmon.out;
    EXPECT_NE(procmon.out.find("C1 \\xc2\\x9b31m control"), std::string::npos) << procmon.out;
}

}  // namespace
