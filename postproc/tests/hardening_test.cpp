// postsandock, sandock-report and the risk plug-in against what a guest (or a results folder made some
// other way) can put in their path: a terminal to wait on, plug-ins that never end, forged report
// fields and escape sequences, links out of the results folder. Real programs, real child processes,
// a real terminal through `script`, real zip archives.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sandock/postproc/postsandock.h"
#include "sandock/postproc/report_text.h"
#include "sandock/postproc/sample_loop.h"
#include "sandock/process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kPrefix = kMd5 + "++00+exe";
constexpr time_t kLogTime = 1267970709;  // 2010-03-07 14:05:09 UTC
const std::string kDate = "2010/03/07-14:05:09";

Lines SplitLines(const std::string& text) {
    Lines lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Waits for a state with a generous bound (the machine may be busy); false when it never came.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds bound = 60s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A process that is gone or only waits to be reaped.
bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t paren = text.rfind(')');
    return text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
}

class HardeningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto d : {"bin", "results", "outside", "tmp"}) fs::create_directory(root_ / d);
        fs::copy_file(POSTSANDOCK_EXE, root_ / "bin" / "postsandock");
        fs::copy_file(REPORT_EXE, root_ / "bin" / "sandock-report");
        tmpdirEnv_.emplace("TMPDIR", (root_ / "tmp").string());
    }

    void Plugin(const std::string& name, const std::string& body) {
        fs::path p = root_ / "bin" / name;
        ASSERT_TRUE(sandock::test::WriteFile(p.string(), "#!/bin/sh\n" + body));
        fs::permissions(p, fs::perms::owner_all);
    }
    void Result(const std::string& name, const std::string& content = "x\n") {
        ASSERT_TRUE(sandock::test::WriteFile(Dir("results") + name, content));
        if (name.ends_with("sandock.log2")) sandock::test::SetFileTime(Dir("results") + name, kLogTime);
    }
    // An archive of the results folder made by the real zip; extra are zip's options (a password).
    void Zip(const std::string& archive, const std::string& member, const std::string& content,
             const std::vector<std::string>& extra = {}) {
        Result(member, content);
        sandock::SpawnOptions o;
        o.cwd = Dir("results");
        o.nullStdout = true;
        std::vector<std::string> argv{"zip", "-q"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("./" + archive);
        argv.push_back("./" + member);
        ASSERT_TRUE(sandock::RunAndWait(argv, o));
        fs::remove(root_ / "results" / member);
    }
    std::string Dir(const char* sub) const { return (root_ / sub).string() + "/"; }

    struct Output {
        std::string out, err;
    };
    // The library's run with the plug-ins of bin/.
    Output RunLibrary(const std::vector<std::string>& args,
                      const sandock::postproc::RunOptions& options = {}) {
        Output o;
        std::mutex m;
        sandock::postproc::Run(
            Dir("bin"), args, [&](std::string_view line) { (o.out += line) += '\n'; },
            [&](std::string_view line) {
                std::lock_guard<std::mutex> g(m);
                (o.err += line) += '\n';
            },
            options);
        return o;
    }
    // One of the copied programs, its standard output and error gathered.
    Output RunProgram(const std::vector<std::string>& argv) {
        std::string errFile = (root_ / "stderr.txt").string();
        std::vector<std::string> sh{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + errFile + "'"};
        sh.insert(sh.end(), argv.begin(), argv.end());
        sandock::SpawnOptions so;
        so.captureStdout = true;
        Output o;
        auto child = sandock::Spawn(sh, so);
        if (!child) {
            ADD_FAILURE() << "not started: " << argv[0];
            return o;
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(child->stdoutFd(), buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
        child->Wait();
        o.err = sandock::test::ReadFile(errFile);
        return o;
    }

    sandock::test::TempDir tmp_{"postproc-hardening"};
    const fs::path root_ = tmp_.fsPath();
    std::optional<sandock::test::ScopedEnv> tmpdirEnv_;
};

// Run from a terminal, neither unzip (an encrypted sample copy) nor a plug-in may wait for the
// analyst's keyboard: both programs finish under a real terminal (`script`) whose input stays open.
TEST_F(HardeningTest, NoChildReadsTheTerminal) {
    struct Case {
        const char* what;
        const char* plugin;  // the plug-in's script body
        bool encrypted;      // the sample copy is packed with a password
    };
    const Case cases[] = {
        {"encrypted sample copy", "echo 'a;found'\n", true},
        {"plug-in reading the terminal", "read answer < /dev/tty; echo \"a;found $answer\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "results");
        fs::create_directory(root_ / "results");
        for (const auto& e : fs::directory_iterator(root_ / "bin"))
            if (e.path().extension() == ".psp") fs::remove(e.path());
        Plugin("t.psp", std::string("case \"$1\" in *procmon.csv) ;; *) exit 0;; esac\n") + c.plugin);
        Result(kPrefix + "++sandock.log2", "log\n");
        Result(kPrefix + "++procmon.csv");
        Zip(kPrefix + ".zip", kPrefix + "++sample.url", "http://hidden.example.test/\r\n",
            c.encrypted ? std::vector<std::string>{"-P", "secret"} : std::vector<std::string>{});

        for (const std::string program : {"postsandock", "sandock-report"}) {
            SCOPED_TRACE(program);
            std::string outFile = (root_ / "tty-out.txt").string();
            std::string command = "'" + Dir("bin") + program + "' '" + Dir("results") + "'";
            if (program == "sandock-report") command += " -o '" + Dir("tmp") + "'";
            // The terminal's input is a pipe this test keeps open: whatever reads it would wait.
            int in[2];
            ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::string scriptCommand = command + " 2>&1";
            char* argv[] = {const_cast<char*>("script"), const_cast<char*>("-qec"), scriptCommand.data(),
                            const_cast<char*>("/dev/null"), nullptr};
            pid_t pid = -1;
            ASSERT_EQ(posix_spawnp(&pid, "script", &fa, nullptr, argv, environ), 0);
            posix_spawn_file_actions_destroy(&fa);
            close(in[0]);
            int status = 0;
            bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120s);
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            close(in[1]);
            EXPECT_TRUE(ended) << "still waiting on the terminal:\n" << sandock::test::ReadFile(outFile);
            std::string out = sandock::test::ReadFile(outFile);
            if (program == "postsandock") {
                // The encrypted copy gives no address; the plug-in read nothing.
                std::string address = c.encrypted ? "" : "http://hidden.example.test/";
                EXPECT_NE(out.find(kMd5 + ";" + kDate + ";" + address + ";a;found"), std::string::npos)
                    << out;
            } else {
                EXPECT_NE(out.find("report.json"), std::string::npos) << out;
            }
        }
    }
}

// A plug-in that never ends is ended at its deadline with one warning; what it printed before counts,
// and what a plug-in leaves running when it ends is ended with it.
TEST_F(HardeningTest, PluginsEndAtTheirDeadlineAndLeaveNothingRunning) {
    const std::string pidFile = Dir("tmp") + "left.pid";
    Plugin("slow.psp", "case \"$1\" in *procmon.csv) echo 'i;before'; exec sleep 600;; esac\n");
    Plugin("leaves.psp", "case \"$1\" in *windump.txt) sleep 600 & echo $! > '" + pidFile +
                             "'; echo 'w;left something';; esac\n");
    Result(kPrefix + "++sandock.log2", "log\n");
    Result(kPrefix + "++procmon.csv");
    Result(kPrefix + "++windump.txt");

    sandock::postproc::RunOptions options;
    options.deadlines.plugin = 1s;
    Output o = RunLibrary({Dir("results")}, options);
    Lines lines = SplitLines(o.out);
    const std::string head = kMd5 + ";" + kDate + ";;";
    EXPECT_EQ(lines, (Lines{"# RESULTSPATH = " + Dir("results"), "# RESULTFILE = ", head + "i;before",
                            head + "w;left something"}));
    Lines warnings = SplitLines(o.err);
    ASSERT_EQ(warnings.size(), 1u) << o.err;
    EXPECT_NE(
        warnings[0].find("postsandock: plug-in \"" + Dir("bin") + "slow.psp\" did not end within 1 s on \"" +
                         Dir("results") + kPrefix + "++procmon.csv\""),
        std::string::npos)
        << warnings[0];
    pid_t left = 0;
    std::ifstream(pidFile) >> left;
    ASSERT_GT(left, 0);
    EXPECT_TRUE(WaitFor([&] { return Gone(left); })) << "the plug-in's background process still runs";
    if (!Gone(left)) kill(left, SIGKILL);
}

// Encoding of the report fields: a ";" in the name or the address cannot shift the fields, and no
// control character of any field reaches the terminal.
TEST(PostprocFields, EncodedForTheReport) {
    struct Case {
        std::string text, field, finding;
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a;w;forged", "a\\x3bw\\x3bforged", "a;w;forged"},
        {"C:\\WINDOWS\\x.dll", "C:\\x5cWINDOWS\\x5cx.dll", "C:\\WINDOWS\\x.dll"},
        {"up\x1b[1A\x1b[2Kgone", "up\\x1b[1A\\x1b[2Kgone", "up\\x1b[1A\\x1b[2Kgone"},
        {"title\x1b]0;owned\x07", "title\\x1b]0\\x3bowned\\x07", "title\\x1b]0;owned\\x07"},
        {"cr\rtab\tdel\x7f", "cr\\x0dtab\\x09del\\x7f", "cr\\x0dtab\\x09del\\x7f"},
        {"c1\xc2\x9b"
         "31m",
         "c1\\xc2\\x9b31m", "c1\\xc2\\x9b31m"},
        {"\xc3\xa4 \xc2\xa0 stays", "\xc3\xa4 \xc2\xa0 stays", "\xc3\xa4 \xc2\xa0 stays"},
        {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sandock::postproc::ReportField(c.text), c.field) << c.text;
        EXPECT_EQ(sandock::postproc::TerminalSafe(c.text), c.finding) << c.text;
    }
}

TEST_F(HardeningTest, ForgedFieldsStayInTheirField) {
    const std::string name = "d41d;a;x";  // a guest-made name: the worker refuses such names today
    Plugin("t.psp",
           "case \"$1\" in *procmon.csv) printf 'a;\\033]0;title\\007\\033[1A\\033[2Kquiet\\n';; esac\n");
    Result(name + "++00+url++sandock.log2", "log\n");
    Result(name + "++00+url++procmon.csv");
    Result(name + "++00+url++sample.url", "http://x.test/;a;\x1b[31mred\r\n");
    Output o = RunProgram({Dir("bin") + "postsandock", Dir("results")});
    Lines lines = SplitLines(o.out);
    ASSERT_EQ(lines.size(), 3u) << o.out;
    EXPECT_EQ(lines[2],
              "d41d\\x3ba\\x3bx;" + kDate +
                  ";http://x.test/\\x3ba\\x3b\\x1b[31mred;a;\\x1b]0;title\\x07\\x1b[1A\\x1b[2Kquiet");
}

// A results folder copied, unpacked or shared with links in it: no program reads through them.
TEST_F(HardeningTest, LinksInTheResultsFolderAreNotFollowed) {
    const std::string outside = Dir("outside");
    ASSERT_TRUE(sandock::test::WriteFile(outside + "credentials", "http://user:secret@bank.test/\n"));
    ASSERT_TRUE(sandock::test::WriteFile(
        outside + "host.csv",
        "\"Time of Day\",\"Process Name\",\"PID\",\"Operation\",\"Path\",\"Result\",\"Detail\"\r\n"
        "\"10:00:01\",\"s.exe\",\"1\",\"WriteFile\",\"C:\\WINDOWS\\system32\\host.dll\",\"SUCCESS\","
        "\"\"\r\n"));
    ASSERT_TRUE(sandock::test::WriteFile(outside + "hostname", "host-secret\n"));
    ASSERT_TRUE(sandock::test::WriteFile(outside + "shot.png", "\x89PNG\r\n\x1a\n"));
    ASSERT_TRUE(sandock::test::WriteFile(outside + "analysis.txt", "configuration = leaked\n"));
    // The real risk plug-in, as installed.
    fs::path builtBin = fs::path(POSTSANDOCK_EXE).parent_path();
    fs::copy_file(builtBin / "velmorpsp", root_ / "bin" / "velmorpsp");
    fs::create_symlink("velmorpsp", root_ / "bin" / "velmorpsp.psp");

    struct Link {
        std::string name, target;
        bool hard;
    };
    const std::string own = kPrefix + "++";
    const Link links[] = {
        {own + "sample.url", outside + "credentials", false},           // would become the address
        {own + "procmon.csv", outside + "host.csv", false},             // would become findings
        {own + "sandock.log2", outside + "hostname", false},            // would be the agent's log
        {own + "screenshot.png", outside + "shot.png", false},          // would be shown
        {"_analysis_.txt", outside + "analysis.txt", false},            // would name the run
        {kMd5 + "++00+dll++sandock.log2", outside + "hostname", true},  // a second link to a file
        {kMd5 + "++00+dll++procmon.csv", outside + "host.csv", true},
    };
    for (const auto& l : links) {
        if (l.hard)
            fs::create_hard_link(l.target, root_ / "results" / l.name);
        else
            fs::create_symlink(l.target, root_ / "results" / l.name);
    }
    // The one real sample of the folder: its log is a plain file, everything else of it links.
    Result(kMd5 + "++00+bin++sandock.log2", "log\n");
    fs::create_symlink(outside + "host.csv", root_ / "results" / (kMd5 + "++00+bin++procmon.csv"));

    Output runner = RunProgram({Dir("bin") + "postsandock", Dir("results")});
    EXPECT_EQ(SplitLines(runner.out), (Lines{"# RESULTSPATH = " + Dir("results"), "# RESULTFILE = "}));
    for (const auto& l : links)
        EXPECT_NE(runner.err.find(l.name +
                                  "\": " + (l.hard ? "a file with more than one link" : "a symbolic link")),
                  std::string::npos)
            << l.name << "\n"
            << runner.err;

    Output report = RunProgram({Dir("bin") + "sandock-report", Dir("results"), "-o", Dir("tmp")});
    std::string json = sandock::test::ReadFile(Dir("tmp") + "report.json");
    std::string html = sandock::test::ReadFile(Dir("tmp") + "report.html");
    ASSERT_FALSE(json.empty()) << report.err;
    for (const std::string secret :
         {"bank.test", "host.dll", "host-secret", "leaked", "shot.png", "procmon.csv"}) {
        EXPECT_EQ(json.find(secret), std::string::npos) << secret;
        EXPECT_EQ(html.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(json.find(kMd5 + "++00+bin"), std::string::npos);  // the plain sample is reported

    // The plug-in itself, called on the link by hand or after the link was swapped in.
    Output velmor = RunProgram({Dir("bin") + "velmorpsp", Dir("results") + kMd5 + "++00+bin++procmon.csv"});
    EXPECT_EQ(velmor.out, "");
    Output velmorHard =
        RunProgram({Dir("bin") + "velmorpsp", Dir("results") + kMd5 + "++00+dll++procmon.csv"});
    EXPECT_EQ(velmorHard.out, "");
}

// Plug-in calls of different files run side by side; the report is what one call after the other
// gives, line for line, also when a call prints more than is kept in memory while it waits.
TEST_F(HardeningTest, ParallelRunPrintsWhatASequentialRunPrints) {
    // Calls that take different times (the first files of a sample the longest), and one that prints
    // a few megabytes.
    Plugin("a.psp",
           "case \"$1\" in *big.txt) i=0; yes 'i;many lines of one call' | head -n 120000; exit 0;; esac\n"
           "n=$(printf %s \"$1\" | wc -c); i=0; while [ $i -lt $((n % 7 * 300)) ]; do i=$((i+1)); done\n"
           "echo \"a;$1\"; echo \"w;second $1\"\n");
    Plugin("bpsp.bat", "case \"$1\" in *.csv) echo \"i;csv $1\";; esac\n");
    for (int s = 0; s < 12; ++s) {
        std::string prefix =
            std::string(31, 'a' + static_cast<char>(s)) + std::to_string(s % 10) + "++00+exe";
        Result(prefix + "++sandock.log2", "log\n");
        for (const char* f : {"procmon.csv", "windump.txt", "screenshot.png", "x.csv"})
            Result(prefix + "++" + f);
        if (s == 3) Result(prefix + "++big.txt");
    }
    sandock::postproc::RunOptions one;
    one.jobs = 1;
    sandock::postproc::RunOptions four;
    four.jobs = 4;
    Output sequential = RunLibrary({Dir("results")}, one);
    Output parallel = RunLibrary({Dir("results")}, four);
    EXPECT_GT(SplitLines(sequential.out).size(), 120000u);
    EXPECT_TRUE(sequential.out == parallel.out) << "the parallel run's lines differ";
    EXPECT_EQ(parallel.err, "");
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));  // the spilled lines' files are gone
}

// A plug-in that takes several files per call prints, for every sample, exactly what the same plug-in
// called once per file prints: also when a call ends early (a crash, its deadline) on a file in the
// middle, and when a sample has more files than one call takes.
TEST_F(HardeningTest, SeveralFilesPerCallPrintWhatOneCallPerFilePrints) {
    // What the plug-in does with one file; "exit" and "exec" end the whole call.
    const std::string oneFile =
        "one() { case \"$1\" in\n"
        "  *crash.txt) echo \"w;crash $1\"; exit 3;;\n"
        "  *slow.txt) echo 'i;before the deadline'; exec sleep 600;;\n"
        "  *procmon.csv) ;;\n"
        "  *) echo \"a;$1\"; echo '   '; printf 'i;second\\r\\n';;\n"
        "esac; }\n";
    const std::string calls = Dir("tmp") + "calls.txt";
    Result(kPrefix + "++sandock.log2", "log\n");
    for (const char* f : {"a.txt", "crash.txt", "b.txt", "slow.txt", "c.txt", "procmon.csv"})
        Result(kPrefix + "++" + f);
    const std::string many = std::string(32, 'e') + "++00+exe";
    Result(many + "++sandock.log2", "log\n");
    for (int i = 0; i < 70; ++i) Result(many + "++f" + std::to_string(i) + ".bin");

    sandock::postproc::RunOptions options;
    options.deadlines.plugin = 1s;
    Plugin("x.psp", oneFile + "one \"$1\"\n");
    Output perFile = RunLibrary({Dir("results")}, options);
    Plugin("x.psp",
           oneFile +
               "case \"$1\" in --capabilities) echo several-files; exit 0;; --files) shift;; *) one \"$1\"; "
               "exit 0;; esac\n"
               "echo $# >> '" +
               calls + "'\nfor f in \"$@\"; do one \"$f\"; echo; done\n");
    Output several = RunLibrary({Dir("results")}, options);
    EXPECT_GT(SplitLines(perFile.out).size(), 150u);
    EXPECT_TRUE(perFile.out == several.out) << perFile.out << "\n----\n" << several.out;
    EXPECT_EQ(perFile.err, several.err);
    EXPECT_NE(
        several.err.find("x.psp\" did not end within 1 s on \"" + Dir("results") + kPrefix + "++slow.txt\""),
        std::string::npos)
        << several.err;
    // 71 files (the log and 70) in two calls, 64 and 7; the other sample's 7 in one, and one more after each
    // early end at most.
    Lines sizes = SplitLines(sandock::test::ReadFile(calls));
    EXPECT_LE(sizes.size(), 5u);
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), "64"), sizes.end());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), "7"), sizes.end());

    // A plug-in that does not answer the question in time is called once per file, with one warning.
    fs::remove(root_ / "bin" / "x.psp");
    Plugin("mute.psp", "[ \"$1\" = --capabilities ] && exec sleep 600\necho \"i;$1\"\n");
    options.deadlines.capabilities = 1s;
    Output mute = RunLibrary({Dir("results")}, options);
    EXPECT_EQ(SplitLines(mute.out).size(), 2u + 7u + 71u);
    EXPECT_EQ(mute.err,
              "postsandock: plug-in \"" + Dir("bin") +
                  "mute.psp\" did not answer --capabilities within 1 s: it is called once per file\n");
}

}  // namespace
