// postsandock end to end: a copy of the real program next to script plug-ins, over results directories
// laid out as the worker files them (real zip archives, chosen modification times).
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sandock/postproc/plugins.h"
#include "sandock/postproc/report_text.h"
#include "sandock/postproc/result_listing.h"
#include "sandock/postproc/sample_address.h"
#include "sandock/process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // a Windows program with findings
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";  // a sample the plug-ins say nothing about
const std::string kC = "cccccccccccccccccccccccccccccccc";  // a web address, its copy packed in the archive
const std::string kD = "dddddddddddddddddddddddddddddddd";  // a web address filed unpacked (no archive)

// 2010-03-07 14:05:09 UTC
constexpr time_t kLogTime = 1267970709;

Lines SplitLines(const std::string& text) {
    Lines lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Name, size and modification time of every entry, to show that a run changed nothing.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        out[e.path().filename().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtime);
    }
    return out;
}

class PostsandockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto d : {"bin", "results", "cwd", "tmp", "home"}) fs::create_directory(root_ / d);
        fs::copy_file(POSTSANDOCK_EXE, root_ / "bin" / "postsandock");
        // The runner gets its own HOME and TMPDIR; the test's own folder was made before, in the real one.
        homeEnv_.emplace("HOME", (root_ / "home").string());
        tmpdirEnv_.emplace("TMPDIR", (root_ / "tmp").string());
    }

    void WriteFile(const fs::path& path, const std::string& content, time_t mtime = 0) {
        sandock::test::WriteFile(path.string(), content);
        if (mtime != 0) sandock::test::SetFileTime(path.string(), mtime);
    }
    void Plugin(const std::string& name, const std::string& body) {
        fs::path p = root_ / "bin" / name;
        WriteFile(p, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
    }
    void Result(const std::string& name, const std::string& content = "x\n", time_t mtime = 0) {
        WriteFile(root_ / "results" / name, content, mtime);
    }
    // Packs files of the results directory into an archive and removes them, as the worker does.
    void Zip(const std::string& archive, const std::vector<std::string>& members) {
        for (const auto& m : members) {
            sandock::SpawnOptions o;
            o.cwd = (root_ / "results").string();
            o.nullStdout = true;
            ASSERT_TRUE(sandock::RunAndWait({"zip", "-q", "./" + archive, "./" + m}, o));
            fs::remove(root_ / "results" / m);
        }
        ASSERT_TRUE(fs::exists(root_ / "results" / archive));
    }

    // The three test plug-ins, one for each name pattern, and two that must never be taken.
    void StandardPlugins() {
        Plugin("x.psp", "case \"$1\" in *procmon.csv) echo \"a;one $1\"; echo '   '; echo '  lead';; esac\n");
        Plugin("xpsp.bat", "case \"$1\" in *procmon.csv) printf 'w;two\\r\\n';; esac\n");
        Plugin("xpsp.exe", "case \"$1\" in *windump.txt) printf 'i;three';; esac\n");  // no final line feed
        Plugin("x.PSP", "echo 'BAD upper-case pattern'\n");
        Plugin("xpsp.sh", "echo 'BAD no pattern'\n");
        WriteFile(root_ / "bin" / "noexec.psp", "#!/bin/sh\necho 'BAD not executable'\n");
    }

    struct Output {
        std::string text;
        int status = -1;
    };
    // shellPrefix: commands run by a shell in front of the runner (which then takes its place), e.g. a
    // limit; the runner's standard error goes to the file stderr.txt.
    Output RunRunner(const std::vector<std::string>& args, const std::string& shellPrefix = "") {
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      shellPrefix + " exec \"$0\" \"$@\" 2>'" + ErrFile() + "'",
                                      (root_ / "bin" / "postsandock").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        sandock::SpawnOptions o;
        o.captureStdout = true;
        o.cwd = (root_ / "cwd").string();
        Output out;
        auto child = sandock::Spawn(argv, o);
        if (!child) {
            ADD_FAILURE() << "runner not started";
            return out;
        }
        char buf[4096];
        ssize_t n;
        while ((n = read(child->stdoutFd(), buf, sizeof buf)) > 0)
            out.text.append(buf, static_cast<size_t>(n));
        out.status = child->Wait();
        return out;
    }
    std::string Dir(const char* sub) const { return (root_ / sub).string() + "/"; }
    std::string ErrFile() const { return (root_ / "stderr.txt").string(); }
    std::string Errors() const { return sandock::test::ReadFile(ErrFile()); }

    // Report lines grouped by their md5 field (samples come in directory order, which is not fixed). The
    // field ends before the date: a guest-made name may hold semicolons itself.
    static std::map<std::string, Lines> BySample(const Lines& lines) {
        std::map<std::string, Lines> out;
        for (std::size_t i = 2; i < lines.size(); ++i)
            out[lines[i].substr(0, lines[i].find(";2010/"))].push_back(lines[i]);
        return out;
    }

    sandock::test::TempDir tmp_{"postsandock-test"};
    const fs::path root_ = tmp_.fsPath();
    std::optional<sandock::test::ScopedEnv> homeEnv_, tmpdirEnv_;
};

bool ExitedZero(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PostsandockTest, BannerWithoutResultsDirectory) {
    const std::string banner =
        "\npostsandock\n===========\n\nVersion: 0.1 (Build 20)\n\n"
        "Usage: postsandock _resultspath_ [_resultfilenamebeginning_]\n\n";
    for (const auto& args : std::vector<Lines>{{}, {"  "}, {"", "abc"}}) {
        Output out = RunRunner(args);
        EXPECT_EQ(out.text, banner);
        EXPECT_TRUE(ExitedZero(out.status));
    }
}

TEST_F(PostsandockTest, NoPluginsAndNoResults) {
    Plugin("x.PSP", "echo BAD\n");  // the patterns are case-sensitive
    Output out = RunRunner({Dir("results")});
    EXPECT_EQ(out.text, "\nNo plugins available!\n\n");
    EXPECT_TRUE(ExitedZero(out.status));

    Plugin("x.psp", "echo 'i;x'\n");
    out = RunRunner({(root_ / "missing").string(), " ab "});
    EXPECT_EQ(out.text,
              "# RESULTSPATH = " + Dir("missing") + "\n# RESULTFILE = ab\n\nNo results available!\n\n");
    EXPECT_TRUE(ExitedZero(out.status));

    // An existing directory without log files: the header only.
    out = RunRunner({Dir("results")});
    EXPECT_EQ(out.text, "# RESULTSPATH = " + Dir("results") + "\n# RESULTFILE = \n");
}

TEST_F(PostsandockTest, ReportsEverySampleInPluginOrder) {
    StandardPlugins();
    const std::string pa = kA + "++00+exe++";
    Result(pa + "sandock.log2", "log\n", kLogTime);
    Result(pa + "procmon.csv");
    Result(pa + "windump.txt");
    Result(pa + "screenshot.png");
    Result(pa + "sample.exe", "MZ\x90");
    Zip(kA + "++00+exe.zip", {pa + "sample.exe"});

    const std::string pb = kB + "++00+exe++";
    Result(pb + "sandock.log2", "log\n", kLogTime + 60);
    Result(pb + "screenshot.png");
    Result(pb + "sample.url", "http://b.example.test/\n");
    Zip(kB + "++00+exe.zip", {pb + "sample.url"});

    const std::string pc = kC + "++00+url++";
    Result(pc + "sandock.log2", "log\n", kLogTime + 3600);
    Result(pc + "procmon.csv");
    Result(pc + "sample.url", "http://c.example.test/a?b=1\r\nsecond line\n");
    Zip(kC + "++00+url.zip", {pc + "sample.url"});

    const std::string pd = kD + "++00+url++";  // the ready marker came late: nothing was packed
    Result(pd + "sandock.log2", "log\n", kLogTime);
    Result(pd + "windump.txt");
    Result(pd + "sample.url", "https://d.example.test/\n");

    auto before = Snapshot(root_ / "results");
    std::string dir = (root_ / "results").string();  // without the final "/"
    Output out = RunRunner({dir});
    EXPECT_TRUE(ExitedZero(out.status));
    Lines lines = SplitLines(out.text);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "# RESULTSPATH = " + dir + "/");
    EXPECT_EQ(lines[1], "# RESULTFILE = ");

    const std::string rd = dir + "/";
    std::map<std::string, Lines> expected = {
        {kA,
         {kA + ";2010/03/07-14:05:09;;a;one " + rd + pa + "procmon.csv", kA + ";2010/03/07-14:05:09;;  lead",
          kA + ";2010/03/07-14:05:09;;w;two", kA + ";2010/03/07-14:05:09;;i;three"}},
        {kC,
         {kC + ";2010/03/07-15:05:09;http://c.example.test/a?b=1;a;one " + rd + pc + "procmon.csv",
          kC + ";2010/03/07-15:05:09;http://c.example.test/a?b=1;  lead",
          kC + ";2010/03/07-15:05:09;http://c.example.test/a?b=1;w;two"}},
        {kD, {kD + ";2010/03/07-14:05:09;https://d.example.test/;i;three"}},
    };
    EXPECT_EQ(BySample(lines), expected);

    // Nothing in the results directory was added, changed or deleted (the unpacked copy of D stays),
    // and no extraction directory is left behind.
    EXPECT_EQ(Snapshot(root_ / "results"), before);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
}

TEST_F(PostsandockTest, ResultNameBeginningFiltersSamples) {
    StandardPlugins();
    Result(kA + "++00+exe++sandock.log2", "log\n", kLogTime);
    Result(kA + "++00+exe++procmon.csv");
    Result(kC + "++00+url++sandock.log2", "log\n", kLogTime);
    Result(kC + "++00+url++procmon.csv");

    struct Case {
        std::string arg, shown;
        std::vector<std::string> samples;
    };
    for (const auto& c : std::vector<Case>{{" ccc ", "ccc", {kC}},
                                           {kA + "++00+exe", kA + "++00+exe", {kA}},
                                           {"[ab]", "[ab]", {kA}},  // a wildcard of the user's own
                                           {"?", "?", {kA, kC}},
                                           {"e", "e", {}}}) {
        SCOPED_TRACE(c.arg);
        Lines lines = SplitLines(RunRunner({Dir("results"), c.arg}).text);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "# RESULTFILE = " + c.shown);
        std::vector<std::string> samples;
        for (const auto& [md5, l] : BySample(lines)) samples.push_back(md5);
        EXPECT_EQ(samples, c.samples);
    }
}

// Names in a results directory are made by the guest. Quotes, command substitutions, back-quotes, new
// lines and wildcards in them must run nothing, delete nothing and reach the plug-in unchanged.
TEST_F(PostsandockTest, HostileFileNamesRunNothing) {
    Plugin("x.psp", "case \"$1\" in *procmon.csv) printf 'a;%s\\n' \"$1\" | tr '\\n' '|'; echo;; esac\n");
    const std::string evil = "e\"v'il$(touch pwned)`touch pwned2`;[x]*";
    const std::string pe = evil + "++00+url++";
    Result(pe + "sandock.log2", "log\n", kLogTime);
    Result(pe + "a\"b'$(touch pwned) c.procmon.csv");
    Result(pe + "sample.url", "http://evil.example.test/\n");
    Zip(evil + "++00+url.zip", {pe + "sample.url"});
    // A sample whose files the wildcard-laden name above would catch if it were taken as a pattern.
    Result("e\"v'il$(touch pwned)`touch pwned2`;x1++00+url++procmon.csv");
    Result("-d++00+exe++sandock.log2", "log\n", kLogTime);
    Result("-d++00+exe++procmon.csv");
    Result("-d++00+exe++sample.url", "http://minus.example.test/\n");
    Zip("-d++00+exe.zip", {"-d++00+exe++sample.url"});

    auto before = Snapshot(root_ / "results");
    Output out = RunRunner({Dir("results")});
    EXPECT_TRUE(ExitedZero(out.status));
    auto bySample = BySample(SplitLines(out.text));
    // The ";" of the name is written as \x3b: it cannot shift the report's fields.
    const std::string evilField = "e\"v'il$(touch pwned)`touch pwned2`\\x3b[x]*";
    std::map<std::string, Lines> expected = {
        {evilField,
         {evilField + ";2010/03/07-14:05:09;http://evil.example.test/;a;" + Dir("results") + pe +
          "a\"b'$(touch pwned) c.procmon.csv|"}},
        {"-d",
         {"-d;2010/03/07-14:05:09;http://minus.example.test/;a;" + Dir("results") +
          "-d++00+exe++procmon.csv|"}},
    };
    EXPECT_EQ(bySample, expected);
    EXPECT_EQ(Snapshot(root_ / "results"), before);
    for (auto d : {"cwd", "bin", "results", "tmp", "home"}) {
        EXPECT_FALSE(fs::exists(root_ / d / "pwned")) << d;
        EXPECT_FALSE(fs::exists(root_ / d / "pwned2")) << d;
    }
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

// The runner reads until the plug-in has ended: a background process that keeps the pipe open does not
// hold it up, and what the plug-in wrote before it ended is all collected.
TEST_F(PostsandockTest, PluginEndIsTheEndOfItsOutput) {
    const std::string pidFile = (root_ / "home" / "bg.pid").string();
    // The background process waits for the plug-in's end and then writes on and on; only what the
    // plug-in itself wrote counts.
    Plugin("bg.psp",
           "(while kill -0 $$ 2>/dev/null; do sleep 0.05; done; sleep 0.3; exec yes 'w;late') &\n"
           "echo $! > '" +
               pidFile + "'\nyes 'i;many' | head -n 20000\n");
    Result(kA + "++00+exe++sandock.log2", "log\n", kLogTime);

    auto start = std::chrono::steady_clock::now();
    Output out = RunRunner({Dir("results")});
    auto took = std::chrono::steady_clock::now() - start;

    std::ifstream in(pidFile);
    pid_t bg = 0;
    if (in >> bg && bg > 0) kill(bg, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(20));
    Lines lines = SplitLines(out.text);
    ASSERT_EQ(lines.size(), 2u + 20000u);
    EXPECT_EQ(lines[2], kA + ";2010/03/07-14:05:09;;i;many");
    EXPECT_EQ(lines.back(), kA + ";2010/03/07-14:05:09;;i;many");
}

// The build output is laid out as an installation: the real runner finds the real risk plug-in next to
// itself (through its "velmorpsp.psp" link) and reports its findings.
TEST_F(PostsandockTest, BuiltRunnerFindsTheRiskPlugin) {
    fs::path builtBin = fs::path(POSTSANDOCK_EXE).parent_path();
    ASSERT_TRUE(fs::exists(builtBin / "velmorpsp.psp"));
    Result(kA + "++00+exe++sandock.log2", "log\n", kLogTime);
    Result(
        kA + "++00+exe++procmon.csv",
        "\"Time of Day\",\"Process Name\",\"PID\",\"Operation\",\"Path\",\"Result\",\"Detail\"\r\n"
        "\"10:00:01\",\"s.exe\",\"1\",\"WriteFile\",\"C:\\WINDOWS\\system32\\x.dll\",\"SUCCESS\",\"\"\r\n");
    Result(kA + "++00+exe++windump.txt",
           "12:00:00.0 IP 10.0.2.15.1030 > 10.0.2.3.53: 1+ A? evil.example.ru. (32)\n");

    sandock::SpawnOptions o;
    o.captureStdout = true;
    o.cwd = (root_ / "cwd").string();
    auto child = sandock::Spawn({POSTSANDOCK_EXE, Dir("results")}, o);
    ASSERT_TRUE(child) << child.cause();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(child->stdoutFd(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(ExitedZero(child->Wait()));

    const std::string prefix = kA + ";2010/03/07-14:05:09;;";
    Lines lines = SplitLines(text);
    for (const std::string& expected :
         {prefix + R"(a;Writing to executable "C:\WINDOWS\system32\x.dll" in a risky place)",
          prefix + R"(w;Writing to executable "C:\WINDOWS\system32\x.dll")",
          prefix + R"(a;Suspicious TLD resolving "evil.example.ru")",
          prefix + R"(w;Resolving "evil.example.ru")"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\nin:\n"
                                                                                << text;
    }
}

// A result name with a line feed would print a line of its own, credited to another sample. Names with
// control characters are not reported; each one is named on standard error, as is (once, though it
// fails for every file) the plug-in that cannot be started.
TEST_F(PostsandockTest, NamesWithControlCharactersAreSkipped) {
    StandardPlugins();
    const std::string forged = kB + ";2010.03.07-14:05:09;;a;one forged";  // no "/": a name
    const std::string evilLog = kA + "++00+exe++x\n" + forged + "++sandock.log2";
    Result(evilLog, "log\n", kLogTime);
    Result(kA + "++00+exe++x\n" + forged + "++procmon.csv");
    const std::string pc = kC + "++00+exe++";
    Result(pc + "sandock.log2", "log\n", kLogTime);
    Result(pc + "procmon.csv");
    Result(pc + "\x1b[2J\r" + forged + ".procmon.csv");
    Result(kD + "\x7f++00+exe++sandock.log2", "log\n", kLogTime);
    Result(kD + "\x7f++00+exe++procmon.csv");

    Output out = RunRunner({Dir("results")});
    EXPECT_TRUE(ExitedZero(out.status));
    std::map<std::string, Lines> expected = {
        {kC,
         {kC + ";2010/03/07-14:05:09;;a;one " + Dir("results") + pc + "procmon.csv",
          kC + ";2010/03/07-14:05:09;;  lead", kC + ";2010/03/07-14:05:09;;w;two"}},
    };
    EXPECT_EQ(BySample(SplitLines(out.text)), expected);
    Lines errors = SplitLines(Errors());
    std::sort(errors.begin(), errors.end());
    auto message = [&](const std::string& name) {
        return "postsandock: skipped \"" + Dir("results") + name + "\": the name holds control characters";
    };
    Lines want = {message(kA + "++00+exe++x\\x0a" + forged + "++sandock.log2"),
                  message(pc + "\\x1b[2J\\x0d" + forged + ".procmon.csv"),
                  message(kD + "\\x7f++00+exe++sandock.log2")};
    const std::string noexec = Dir("bin") + "noexec.psp";
    want.push_back("postsandock: plug-in \"" + noexec + "\" could not be started (" + noexec +
                   ": not found or not executable): its findings are missing");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(errors, want);
}

// A sample copy in its archive that inflates to far more than the file-size limit the runner gets: only
// its first bytes are read, nothing is written anywhere. The first of two sample entries counts.
TEST_F(PostsandockTest, ArchiveBombIsNotExtracted) {
    StandardPlugins();
    const std::string pa = kA + "++00+url++";
    Result(pa + "sandock.log2", "log\n", kLogTime);
    Result(pa + "procmon.csv");
    {
        // 64 MB of zeros after the address: about 64 KB packed.
        sandock::SpawnOptions o;
        o.cwd = (root_ / "results").string();
        std::string script =
            "import sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    with z.open(sys.argv[2], 'w', force_zip64=True) as f:\n"
            "        f.write(b'http://bomb.example.test/x\\r\\n')\n"
            "        for _ in range(64): f.write(bytes(1 << 20))\n"
            "    z.writestr(sys.argv[3], 'http://second.example.test/\\n')\n";
        ASSERT_TRUE(sandock::RunAndWait(
            {"python3", "-c", script, kA + "++00+url.zip", pa + "sample.url", pa + "sample.lnk"}, o));
    }
    ASSERT_LT(fs::file_size(root_ / "results" / (kA + "++00+url.zip")), 1u << 20);
    auto before = Snapshot(root_ / "results");
    // A limit of 1 MB on every file the runner and its children write.
    Output out = RunRunner({Dir("results")}, "ulimit -f 1024 &&");
    EXPECT_TRUE(ExitedZero(out.status));
    Lines lines = SplitLines(out.text);
    ASSERT_EQ(lines.size(), 5u) << out.text;
    EXPECT_EQ(lines[2], kA + ";2010/03/07-14:05:09;http://bomb.example.test/x;a;one " + Dir("results") + pa +
                            "procmon.csv");
    EXPECT_EQ(Snapshot(root_ / "results"), before);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
    EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
}

// Plug-in lines and sample addresses are cut at their limits and marked; the rest of such a line is
// passed over, and the line after it is whole.
TEST_F(PostsandockTest, LongLinesAndAddressesAreCut) {
    using sandock::postproc::kAddressLimit;
    using sandock::postproc::kCutMark;
    using sandock::postproc::kLineLimit;
    Plugin("long.psp",
           "case \"$1\" in *procmon.csv) head -c 1000000 /dev/zero | tr '\\0' 'l'; printf "
           "'\\r\\ni;after\\n';; esac\n");
    const std::string pa = kA + "++00+url++";
    Result(pa + "sandock.log2", "log\n", kLogTime);
    Result(pa + "procmon.csv");
    const std::string url = "http://long.example.test/" + std::string(2 * kAddressLimit, 'u');
    Result(pa + "sample.url", url + "\r\n");
    Output out = RunRunner({Dir("results")});
    const std::string prefix =
        kA + ";2010/03/07-14:05:09;" + url.substr(0, kAddressLimit) + std::string(kCutMark) + ";";
    Lines lines = SplitLines(out.text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[2] == prefix + std::string(kLineLimit, 'l') + std::string(kCutMark));
    EXPECT_EQ(lines[3], prefix + "i;after");
}

TEST(PostprocParts, LongLinesCutInEveryPiece) {
    using sandock::postproc::kLineLimit;
    const std::string mark(sandock::postproc::kCutMark);
    struct Case {
        std::string name, input;
        Lines expected;
    };
    const std::vector<Case> cases = {
        {"at the limit", std::string(kLineLimit, 'a') + "\r\nb\n", {std::string(kLineLimit, 'a'), "b"}},
        {"one beyond", std::string(kLineLimit + 1, 'a') + "\nb", {std::string(kLineLimit, 'a') + mark, "b"}},
        {"far beyond, no end", std::string(3 * kLineLimit, 'a'), {std::string(kLineLimit, 'a') + mark}},
        {"blanks beyond", std::string(kLineLimit + 5, ' ') + "\n", {std::string(kLineLimit, ' ') + mark}},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.input.size()}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            Lines lines;
            sandock::postproc::LineCollector collector(&lines);
            for (std::size_t at = 0; at < c.input.size(); at += piece)
                collector.Feed(std::string_view(c.input).substr(at, piece));
            collector.Finish();
            EXPECT_TRUE(lines == c.expected);
        }
    }
}

// The files of every sample are picked out of the listing through a sorted index: the same names, in
// listing order, as trying every name.
TEST(PostprocParts, MatchingThroughTheIndexEqualsTryingEveryName) {
    sandock::postproc::Listing listing;
    listing.opened = true;
    listing.names = {"b++00+exe++sandock.log2",
                     "a++00+exe++x.csv",
                     "a++00+exe++sandock.log2",
                     "a++00+exe.zip",
                     "a+++00+exe++y.txt",
                     "ab++00+exe++z.txt",
                     "a++00+exe++",
                     "[a]++00+exe++k.txt",
                     "a*++00+exe++q.txt",
                     "b++00+exe++w.txt",
                     "a++00+exe++m.n",
                     "",
                     "a"};
    for (const std::string pattern :
         {"a++00+exe++*.*", "a*", "*.*", "[[]a]++00+exe++*.*", "a[*]++*", "b++00+exe++sample.*", "zzz*", "a",
          "?++00+exe++*.*", "*sandock.log2", "a++00+exe++m.n"}) {
        SCOPED_TRACE(pattern);
        std::vector<std::string> brute;
        for (const auto& name : listing.names) {
            if (fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0) brute.push_back(name);
        }
        EXPECT_EQ(listing.Matching(pattern), brute);
    }
}

TEST(PostprocParts, LineCollectorAcrossReads) {
    Lines lines;
    sandock::postproc::LineCollector c(&lines);
    for (auto piece : {"a;fir", "st\n  \n\t\n", "  keep lead\r", "\nw;cr\r\n\r\n", "last"}) c.Feed(piece);
    c.Finish();
    EXPECT_EQ(lines, (Lines{"a;first", "  keep lead", "w;cr", "last"}));
}

TEST(PostprocParts, PatternsFromGuestNamesAreLiteral) {
    EXPECT_EQ(sandock::postproc::SamplePattern("m*[?]++sandock.log2", "*.*"), "m[*][[][?]]++*.*");
    EXPECT_EQ(sandock::postproc::ResultsDirText("  /r  "), "/r/");
    EXPECT_EQ(sandock::postproc::ResultsDirText("/r/"), "/r/");
}

}  // namespace
