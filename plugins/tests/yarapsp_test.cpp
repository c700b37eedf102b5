// yarapsp: the real program with real libyara, small rule files and result folders made by each test.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

// Declared here so posix_spawnp can pass the child the process's current environment, which
// includes the variables the fixture's ScopedEnv members set for the running test.
extern char** environ;

namespace {

using sandock::test::ScopedEnv;
using sandock::test::WriteFile;

// Outcome of one child run: status is the raw waitpid status and stays -1 when no child was
// started; out and err hold every byte the child wrote to standard output and error.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// Runs a program with captured standard output and error; the environment is the test's own.
RunResult RunProgram(const std::vector<std::string>& args) {
    // posix_spawnp takes non-const char pointers, so the arguments are copied into strings this
    // function owns; their data() pointers in cargv stay valid until the spawn is done.
    std::vector<std::string> argv = args;
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    // The argument array handed to posix_spawnp must end with a null pointer.
    cargv.push_back(nullptr);
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except where the dup2 actions copy them onto
    // descriptors 1 and 2, so no stray write end in the child can keep a read from reaching end of
    // file.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    // Standard input comes from /dev/null, so a child that tries to read input gets end of file at
    // once instead of waiting.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    RunResult r;
    // posix_spawnp searches PATH when the name has no slash and returns an error number instead of
    // setting errno; the file actions are no longer needed once it returns.
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its own write ends: while it holds them, read would never return 0 and
    // the collection loop below would never end.
    close(outPipe[1]);
    close(errPipe[1]);
    // When nothing started, the read ends are closed and r goes back with status -1, so any
    // WIFEXITED check on it fails.
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        ADD_FAILURE() << "cannot start " << cargv[0];
        return r;
    }
    // Both pipes are watched together so a child that fills one pipe while the parent waits on the
    // other cannot stall; a closed pipe is marked with fd -1, which poll ignores.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    // Counts the pipes that have not yet reached end of file; the loop ends once both are closed.
    int open = 2;
    char buf[65536];
    while (open > 0) {
        // A timeout of -1 waits as long as needed; an error from poll stops the collection with
        // whatever was read so far.
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents, and the read below then returns 0 and
            // closes that pipe.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only reached after both pipes are closed, so the child's output is complete before its
    // status is collected.
    waitpid(pid, &r.status, 0);
    return r;
}

// The name prefix shared by every result file in these tests: Result adds "++" and a name, Archive
// names the zip as prefix plus ".zip", and expected output lines quote names built the same way.
constexpr char kPrefix[] = "0123456789abcdef0123456789abcdef++00+exe";

// Two rules: a serious one with a description, and one without metadata (noteworthy by default).
constexpr char kRules[] = R"(
rule Demo_Marker {
    meta:
        severity = "a"
        description = "the demo marker"
    strings:
        $m = "SANDOCK-MARKER"
    condition:
        $m
}
rule Plain_Word {
    strings:
        $w = "plainword"
    condition:
        $w
}
)";

// Each test gets a fresh temporary folder holding home, rules and results subfolders, the rule set
// kRules as demo.yar, and environment variables that point the program at these folders.
class YaraPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // HOME points inside the temporary folder, so the program's compiled-rule cache
        // (.sandock/.yara-cache under HOME) stays in it.
        ASSERT_EQ(mkdir((tmp_.path() + "home").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(rules_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(results_.c_str(), 0700), 0);
        ASSERT_TRUE(WriteFile(rules_ + "demo.yar", kRules));
    }
    RunResult Scan(const std::string& path) { return RunProgram({YARAPSP_EXE, path}); }
    // Writes a result file named prefix, "++" and name in the results folder and returns its path;
    // EXPECT_TRUE is used because gtest's ASSERT macros only work in functions returning void.
    std::string Result(const std::string& name, const std::string& content) {
        std::string path = results_ + kPrefix + "++" + name;
        EXPECT_TRUE(WriteFile(path, content));
        return path;
    }
    // The sample's archive as the worker packs it, made with the real zip (extra: its options).
    void Archive(const std::string& sampleContent, const std::string& extra = "") {
        // The entry is written beside the results folder and zipped by a name without any folder
        // part, so the archive holds exactly the name prefix++sample.exe; it is then removed so
        // only the archive carries the sample.
        std::string entry = std::string(kPrefix) + "++sample.exe";
        ASSERT_TRUE(WriteFile(tmp_.path() + entry, sampleContent));
        // With extra "-P secret" this runs zip -q -P secret on the results folder's prefix.zip;
        // the paths sit inside single quotes.
        std::string cmd = "cd '" + tmp_.path() + "' && zip -q " + extra + " '" + results_ + kPrefix +
                          ".zip' '" + entry + "' && rm '" + entry + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Members are built in declaration order, so tmp_ comes first: rules_, results_ and the
    // environment values are all derived from its path.
    sandock::test::TempDir tmp_{"yarapsp-test"};
    std::string rules_ = tmp_.path() + "rules/", results_ = tmp_.path() + "results/";
    ScopedEnv home_{"HOME", tmp_.path() + "home"};
    ScopedEnv rulesEnv_{"SANDOCK_YARA_RULES", rules_};
    // std::nullopt leaves the size and time limits unset, so the program's defaults apply unless a
    // test sets its own.
    ScopedEnv maxEnv_{"SANDOCK_YARA_MAX_BYTES", std::nullopt};
    ScopedEnv timeoutEnv_{"SANDOCK_YARA_TIMEOUT", std::nullopt};
};

TEST_F(YaraPluginTest, ReportsEachMatchingRuleWithItsSeverityAndNothingForOtherFiles) {
    // The name as the program reports it. In the first case both rules match: Demo_Marker prints
    // its severity "a" and its description after a colon, Plain_Word has no metadata and prints
    // "w" without one. The control-character case shows "a\nb\x1b.txt" reported as "a?b?.txt".
    const std::string name = std::string(kPrefix) + "++dropped.txt";
    struct Case {
        std::string file, content, expected;
    } cases[] = {
        {"dropped.txt", "xx SANDOCK-MARKER xx plainword",
         "a;YARA rule \"Demo_Marker\" matches \"" + name + "\": the demo marker\n" +
             "w;YARA rule \"Plain_Word\" matches \"" + name + "\"\n"},
        {"dropped.txt", "nothing of interest", ""},
        {"dropped.txt", "", ""},
        // Listings of the tools carry names, not payload: never scanned.
        {"windump.txt", "SANDOCK-MARKER", ""},
        {"hostcapture.txt", "SANDOCK-MARKER", ""},
        {"procmon.csv", "SANDOCK-MARKER", ""},
        // A name from the guest with a control character stays on one line.
        {"a\nb\x1b.txt", "plainword",
         "w;YARA rule \"Plain_Word\" matches \"" + std::string(kPrefix) + "++a?b?.txt\"\n"},
    };
    // Every case, matching or not, must leave standard error empty and end with exit status 0.
    for (const Case& c : cases) {
        RunResult r = Scan(Result(c.file, c.content));
        EXPECT_EQ(r.out, c.expected) << c.file << " / " << c.content;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    }
}

// Without an argument the usage text goes to standard output; with the rules variable unset the
// program looks in a default folder that SetUp never made, and a missing folder gives neither
// finding nor warning.
TEST_F(YaraPluginTest, BannerWithoutArgumentAndSilenceWithoutRules) {
    RunResult banner = RunProgram({YARAPSP_EXE});
    EXPECT_NE(banner.out.find("Usage: yarapsp _resultfile_"), std::string::npos);
    ScopedEnv noRules("SANDOCK_YARA_RULES", std::nullopt);  // the default folder, never set up
    RunResult r = Scan(Result("dropped.txt", "SANDOCK-MARKER"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Broken uses a string it never defines, so the whole of broken.yara is left out, Fine_Here
// included; notes.txt adds no warning line because only one is allowed in err.
TEST_F(YaraPluginTest, BrokenRuleFileIsNamedOnceWithItsLineAndTheOtherRulesStillRun) {
    ASSERT_TRUE(WriteFile(rules_ + "broken.yara",
                          "rule Fine_Here { condition: true }\n\nrule Broken {\n"
                          "    condition: $undefined\n}\n"));
    ASSERT_TRUE(WriteFile(rules_ + "notes.txt", "not a rule file"));
    const std::string file = Result("dropped.txt", "SANDOCK-MARKER");
    RunResult first = Scan(file);
    EXPECT_NE(first.out.find("a;YARA rule \"Demo_Marker\""), std::string::npos);
    EXPECT_EQ(first.out.find("Fine_Here"), std::string::npos);
    // libyara names the line where it noticed the fault: the end of the rule.
    EXPECT_NE(first.err.find("broken.yara line 5: undefined string"), std::string::npos) << first.err;
    // The first newline being the last character means the warning takes exactly one line.
    EXPECT_EQ(first.err.find('\n'), first.err.size() - 1) << "one warning line: " << first.err;

    // The compiled set is reused while the sources are unchanged: no second warning.
    RunResult again = Scan(file);
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "");

    // Mended sources are compiled anew, and only one compiled set is kept.
    ASSERT_TRUE(WriteFile(rules_ + "broken.yara", "rule Fine_Here { condition: true }\n"));
    RunResult mended = Scan(file);
    EXPECT_NE(mended.out.find("w;YARA rule \"Fine_Here\""), std::string::npos);
    EXPECT_EQ(mended.err, "");
    // After the mended sources are compiled, the cache folder holds a single entry, so the set
    // compiled from the broken sources is not kept beside the new one.
    EXPECT_EQ(sandock::test::SortedEntries(tmp_.path() + "home/.sandock/.yara-cache/").size(), 1u);
}

TEST_F(YaraPluginTest, ScoreSetsTheLevelWhereSeverityIsMissing) {
    // Score 75 and above serious, 40 to 74 noteworthy, below information; severity wins; a score that
    // is no number counts as none.
    ASSERT_TRUE(WriteFile(rules_ + "demo.yar", R"(
rule S100 { meta: score = 100 condition: true }
rule S75 { meta: score = 75 condition: true }
rule S74 { meta: score = 74 condition: true }
rule S40 { meta: score = "40" condition: true }
rule S39 { meta: score = 39 condition: true }
rule SNeg { meta: score = -5 condition: true }
rule SevWins { meta: score = 90 severity = "i" condition: true }
rule SevFirst { meta: severity = "a" score = 10 condition: true }
rule NotANumber { meta: score = "high" condition: true }
rule NoScore { condition: true }
)"));
    const std::string file = Result("dropped.txt", "x");
    // Worked default, in rule order: S100 and S75 reach 75 (a), S74 and S40 reach 40 (w; the
    // string "40" counts), S39 and SNeg fall below (i), SevWins and SevFirst take their severity,
    // NotANumber and NoScore get the default w. With "90,10" only S100 is serious and S75 down to
    // S39 become w.
    struct Case {
        const char* levels;  // SANDOCK_YARA_SCORE_LEVELS, null: unset
        std::string order;   // the level of each rule above, in order
    } cases[] = {
        {nullptr, "aawwiiiaww"},
        {"90,10", "awwwwiiaww"},
        {"10,90", "aawwiiiaww"},  // the serious mark below the noteworthy one: the default
        {"x", "aawwiiiaww"},
    };
    // The expected output lists the rules in the order they are written in the file, each with its
    // level letter from the case's order string.
    const char* names[] = {"S100", "S75",     "S74",      "S40",        "S39",
                           "SNeg", "SevWins", "SevFirst", "NotANumber", "NoScore"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels ? c.levels : "default");
        // A null levels entry maps to std::nullopt, so that case runs with the variable unset.
        ScopedEnv levels("SANDOCK_YARA_SCORE_LEVELS",
                         c.levels ? std::optional<std::string>(c.levels) : std::nullopt);
        std::string want;
        for (size_t i = 0; i < std::size(names); ++i)
            want += std::string(1, c.order[i]) + ";YARA rule \"" + names[i] + "\" matches \"" + kPrefix +
                    "++dropped.txt\"\n";
        RunResult r = Scan(file);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "");
    }
}

// Rules in the shapes community sets use the externals in; each rule names what it expects.
constexpr char kExternalRules[] = R"(
rule Ext_Name { condition: filename == "dropped.exe" }
rule Ext_Path { condition: filepath contains "/results/" and filepath endswith "++dropped.exe" }
rule Ext_Extension { condition: extension == ".exe" }
rule Ext_Type { condition: filetype == "EXE" }
rule Ext_Owner { condition: owner == "" }
rule Ext_Sample_Name { condition: filename == "sample.exe" and filepath == "sample.exe" }
rule Ext_Upper { condition: extension == ".txt" and filename matches /\.TXT$/ }
)";

TEST_F(YaraPluginTest, ExternalsHoldTheScannedFilesNamePathExtensionAndType) {
    ASSERT_TRUE(WriteFile(rules_ + "externals.yar", kExternalRules));
    // Emptying demo.yar leaves only the external-variable rules able to match.
    ASSERT_TRUE(WriteFile(rules_ + "demo.yar", ""));
    auto line = [](const std::string& rule, const std::string& file) {
        return "w;YARA rule \"" + rule + "\" matches \"" + std::string(kPrefix) + "++" + file + "\"\n";
    };
    struct Case {
        std::string scanned, expected;
    } cases[] = {
        {Result("dropped.exe", "x"), line("Ext_Name", "dropped.exe") + line("Ext_Path", "dropped.exe") +
                                         line("Ext_Extension", "dropped.exe") +
                                         line("Ext_Type", "dropped.exe") + line("Ext_Owner", "dropped.exe")},
        {Result("NOTE.TXT", "x"),
         line("Ext_Type", "NOTE.TXT") + line("Ext_Owner", "NOTE.TXT") + line("Ext_Upper", "NOTE.TXT")},
    };
    for (const Case& c : cases) {
        RunResult r = Scan(c.scanned);
        EXPECT_EQ(r.out, c.expected) << c.scanned;
        EXPECT_EQ(r.err, "");
    }
    // The sample copy in the archive: named as the worker filed it, without the result prefix.
    Archive("MZ");
    RunResult r = Scan(Result("sandock.log2", "log"));
    EXPECT_EQ(r.out, line("Ext_Extension", "sample.exe") + line("Ext_Type", "sample.exe") +
                         line("Ext_Owner", "sample.exe") + line("Ext_Sample_Name", "sample.exe"));
}

// Other is a valid rule, yet it is missing from the output because its file as a whole fails to
// compile; demo.yar and externals.yar still match, and err holds a single line naming the file,
// its line and libyara's message.
TEST_F(YaraPluginTest, RuleFileWithAnExternalOfItsOwnIsLeftOutAloneWithOneLine) {
    ASSERT_TRUE(
        WriteFile(rules_ + "custom.yar",
                  "rule Uses_Env { condition: environment == \"lab\" }\nrule Other { condition: true }\n"));
    ASSERT_TRUE(WriteFile(rules_ + "externals.yar", kExternalRules));
    RunResult r = Scan(Result("dropped.exe", "SANDOCK-MARKER"));
    EXPECT_NE(r.out.find("a;YARA rule \"Demo_Marker\""), std::string::npos);
    EXPECT_NE(r.out.find("w;YARA rule \"Ext_Name\""), std::string::npos);
    EXPECT_EQ(r.out.find("Other"), std::string::npos);
    EXPECT_EQ(r.err, "yarapsp: rule file does not compile, its rules are left out: " + rules_ +
                         "custom.yar line 1: undefined identifier \"environment\"\n");
}

TEST_F(YaraPluginTest, SeveralFilesInOneCallGiveEachFilesLinesEndedByAnEmptyLine) {
    // The list mixes a log that reaches the archive, a matching file, a listing that is never
    // scanned, an empty file, a file that does not exist and a last match, so each kind of output
    // is framed by its empty line.
    Archive("SANDOCK-MARKER");
    const std::vector<std::string> files = {
        Result("sandock.log2", "log"),           Result("dropped.txt", "plainword SANDOCK-MARKER"),
        Result("procmon.csv", "SANDOCK-MARKER"), Result("empty.txt", ""),
        results_ + kPrefix + "++missing.txt",    Result("last.txt", "plainword")};
    std::vector<std::string> args = {YARAPSP_EXE, "--files"};
    std::string expected;
    for (const std::string& f : files) {
        args.push_back(f);
        // The missing file adds just the empty line here; its warning in r.err comes once, from
        // the single --files run.
        expected += Scan(f).out + "\n";  // what one call per file prints, each followed by its end
    }
    RunResult r = RunProgram(args);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err,
              "yarapsp: " + results_ + kPrefix + "++missing.txt cannot be read: No such file or directory\n");
    // With --capabilities the program prints the features it supports, one per line; several-files
    // is the one that allows --files.
    EXPECT_EQ(RunProgram({YARAPSP_EXE, "--capabilities"}).out, "several-files\n");
}

TEST_F(YaraPluginTest, IndicatorModePrintsTheMatchingRulesInTheOrderOfTheFindings) {
    ScopedEnv limit("SANDOCK_YARA_MAX_BYTES", "64");
    ASSERT_TRUE(
        WriteFile(rules_ + "zz_more.yar", "rule Plain_Word { strings: $w = \"plainword\" condition: $w }\n"));
    // The content is 9 + 1 + 14 + 100 = 124 bytes; with the 64-byte limit both strings still lie
    // inside the part that is scanned.
    const std::string file = Result("dropped.txt", "plainword SANDOCK-MARKER" + std::string(100, 'x'));
    // Two files may name a rule alike: one line per matching rule; the size note is no indicator.
    const std::string name = std::string(kPrefix) + "++dropped.txt";
    EXPECT_EQ(Scan(file).out, "a;YARA rule \"Demo_Marker\" matches \"" + name + "\": the demo marker\n" +
                                  "w;YARA rule \"Plain_Word\" matches \"" + name + "\"\n" +
                                  "w;YARA rule \"Plain_Word\" matches \"" + name + "\"\n" +
                                  "i;YARA scanned only the first 64 of 124 bytes of \"" + name + "\"\n");
    // With --indicators each matching rule prints "yara", a tab and its name, in the same order as
    // the findings; the size note prints nothing, and procmon.csv, never scanned, prints nothing
    // at all.
    RunResult r = RunProgram({YARAPSP_EXE, "--indicators", file});
    EXPECT_EQ(r.out, "yara\tDemo_Marker\nyara\tPlain_Word\nyara\tPlain_Word\n");
    EXPECT_EQ(RunProgram({YARAPSP_EXE, "--indicators", Result("procmon.csv", "plainword")}).out, "");
}

TEST_F(YaraPluginTest, LogFileScansTheSampleCopyInsideTheArchive) {
    Archive("MZ....SANDOCK-MARKER....");
    const std::string log = Result("sandock.log2", "Received sandock.pref\r\nplainword\r\n");
    // The log's own text holds plainword but is not reported; the only finding is the sample copy
    // inside the archive.
    RunResult r = Scan(log);
    EXPECT_EQ(r.out, "a;YARA rule \"Demo_Marker\" matches \"" + std::string(kPrefix) +
                         "++sample.exe\": the demo marker\n");
    EXPECT_EQ(r.err, "");
    // Nothing was unpacked beside the archive.
    EXPECT_EQ(sandock::test::SortedEntries(results_).size(), 2u);
}

TEST_F(YaraPluginTest, EncryptedSampleEntryIsSkippedWithAFindingAndNeverPrompts) {
    Archive("SANDOCK-MARKER", "-P secret");
    // The encrypted entry gives a "w" finding naming the sample instead of a scan; standard input
    // comes from /dev/null in RunProgram.
    RunResult r = Scan(Result("sandock.log2", "log"));
    EXPECT_EQ(r.out, "w;YARA could not scan \"" + std::string(kPrefix) +
                         "++sample.exe\": it is encrypted in the archive\n");
}

TEST_F(YaraPluginTest, OversizedInputIsScannedUpToTheLimitAndSaysSo) {
    ScopedEnv limit("SANDOCK_YARA_MAX_BYTES", "4096");
    // 14 + 8000 + 9 = 8023 bytes; with the 4096-byte limit the marker at the start is found and
    // plainword at offset 8014 is not, both in the archive entry and in a plain result file.
    std::string big = "SANDOCK-MARKER" + std::string(8000, 'x') + "plainword";
    const std::string sample = std::string(kPrefix) + "++sample.exe";
    Archive(big);
    RunResult archived = Scan(Result("sandock.log2", "log"));
    EXPECT_EQ(archived.out, "a;YARA rule \"Demo_Marker\" matches \"" + sample + "\": the demo marker\n" +
                                "i;YARA scanned only the first 4096 of 8023 bytes of \"" + sample + "\"\n");
    RunResult plain = Scan(Result("big.bin", big));
    EXPECT_EQ(plain.out, "a;YARA rule \"Demo_Marker\" matches \"" + std::string(kPrefix) +
                             "++big.bin\": the demo marker\n" +
                             "i;YARA scanned only the first 4096 of 8023 bytes of \"" + std::string(kPrefix) +
                             "++big.bin\"\n");
}

TEST_F(YaraPluginTest, HugeFileStopsAtTheDefaultLimit) {
    // A sparse file of 300 MiB: the marker at its start is found, the word past 256 MiB is not read.
    const std::string path = Result("huge.bin", "");
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "SANDOCK-MARKER", 14, 0), 14);
    // 300 << 20 is 314572800; writing the word to end at the last byte leaves a hole before it, so
    // the file needs no 300 MiB of disk, while the default limit stops at 268435456 bytes (256
    // MiB).
    ASSERT_EQ(pwrite(fd, "plainword", 9, (off_t{300} << 20) - 9), 9);
    close(fd);
    RunResult r = Scan(path);
    EXPECT_NE(r.out.find("a;YARA rule \"Demo_Marker\""), std::string::npos);
    EXPECT_EQ(r.out.find("Plain_Word"), std::string::npos);
    EXPECT_NE(r.out.find("i;YARA scanned only the first 268435456 of 314572800 bytes"), std::string::npos);
}

TEST_F(YaraPluginTest, ScanEndsAtItsTimeLimit) {
    ScopedEnv timeout("SANDOCK_YARA_TIMEOUT", "1");
    // For a 100000-byte file the two nested loops make about 10^10 comparisons, far more than the
    // one-second limit allows, so the scan is stopped and reported with an "i" finding.
    ASSERT_TRUE(WriteFile(rules_ + "slow.yar",
                          "rule Endless { condition: for all i in (0..filesize) : "
                          "(for all j in (0..filesize) : (uint8(i) == uint8(j))) }\n"));
    RunResult r = Scan(Result("dropped.txt", std::string(100000, 'z')));
    EXPECT_NE(r.out.find("i;YARA scan of \"" + std::string(kPrefix) + "++dropped.txt\" stopped after 1 s"),
              std::string::npos)
        << r.out << r.err;
}

TEST_F(YaraPluginTest, OnlyRegularFilesWithOneLinkAreScannedNeverThroughALink) {
    // Outside the results folder: what a link planted there would lead to.
    const std::string outside = tmp_.path() + "outside/";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(outside + "secret.txt", "SANDOCK-MARKER"));
    const std::string sample = std::string(kPrefix) + "++sample.exe";
    ASSERT_TRUE(WriteFile(tmp_.path() + sample, "SANDOCK-MARKER"));
    ASSERT_EQ(
        system(("cd '" + tmp_.path() + "' && zip -q '" + outside + "sample.zip' '" + sample + "'").c_str()),
        0);
    const std::string zip = results_ + kPrefix + ".zip";
    struct Case {
        const char* what;
        std::function<std::string()> make;  // places the file and names what is scanned
        std::string warning;
    } cases[] = {
        {"result file that is a symbolic link",
         [&] {
             EXPECT_EQ(symlink((outside + "secret.txt").c_str(), (results_ + kPrefix + "++link.txt").c_str()),
                       0);
             return results_ + kPrefix + "++link.txt";
         },
         "yarapsp: " + results_ + kPrefix + "++link.txt cannot be read: a symbolic link\n"},
        {"result file with a second link",
         [&] {
             EXPECT_EQ(link((outside + "secret.txt").c_str(), (results_ + kPrefix + "++hard.txt").c_str()),
                       0);
             return results_ + kPrefix + "++hard.txt";
         },
         "yarapsp: " + results_ + kPrefix + "++hard.txt cannot be read: a file with more than one link\n"},
        {"result file that is a FIFO",
         [&] {
             EXPECT_EQ(mkfifo((results_ + kPrefix + "++fifo.txt").c_str(), 0600), 0);
             return results_ + kPrefix + "++fifo.txt";
         },
         "yarapsp: " + results_ + kPrefix + "++fifo.txt cannot be read: not a regular file\n"},
        {"archive that is a symbolic link",
         [&] {
             EXPECT_EQ(symlink((outside + "sample.zip").c_str(), zip.c_str()), 0);
             return Result("sandock.log2", "log");
         },
         "yarapsp: archive " + zip + " cannot be read: a symbolic link\n"},
        {"archive with a second link",
         [&] {
             EXPECT_EQ(link((outside + "sample.zip").c_str(), zip.c_str()), 0);
             return Result("sandock.log2", "log");
         },
         "yarapsp: archive " + zip + " cannot be read: a file with more than one link\n"},
    };
    // Each case must print no finding, exactly one warning and exit status 0; the results folder
    // is then emptied so the next case can create the archive name and log anew.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = Scan(c.make());
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.warning);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
        ASSERT_EQ(system(("rm -f '" + results_ + "'*").c_str()), 0);
    }
}

TEST_F(YaraPluginTest, RulesAnotherUserCouldChangeAreRefusedWithOneLineEach) {
    // Giving a file to uid 54321 needs root; without it the cases that need chown are printed as
    // skipped and not run.
    const bool root = geteuid() == 0;
    const std::string finding = "a;YARA rule \"Demo_Marker\" matches \"" + std::string(kPrefix) +
                                "++dropped.txt\": the demo marker\n";
    // Folder and file modes are chosen per case: read access for others (0755, 0644) is accepted,
    // group or world write on the folder refuses every rule, and on extra.yar leaves out only that
    // file while demo.yar still gives its finding.
    struct Case {
        const char* what;
        mode_t folderMode;
        bool folderOfOtherUser;
        mode_t extraMode;  // of a second rule file, extra.yar, that matches the same text
        bool extraOfOtherUser;
        std::string out, err;  // err: "%s" stands for the rules folder
    } cases[] = {
        {"only this user can change them", 0700, false, 0600, false,
         finding + "w;YARA rule \"Extra_Rule\" matches \"" + std::string(kPrefix) + "++dropped.txt\"\n", ""},
        {"others may read them", 0755, false, 0644, false,
         finding + "w;YARA rule \"Extra_Rule\" matches \"" + std::string(kPrefix) + "++dropped.txt\"\n", ""},
        {"folder writable by its group", 0770, false, 0600, false, "",
         "yarapsp: the rules folder %s is not used, it is writable by its group\n"},
        {"folder writable by every user", 0757, false, 0600, false, "",
         "yarapsp: the rules folder %s is not used, it is writable by every user\n"},
        {"folder of another user", 0700, true, 0600, false, "",
         "yarapsp: the rules folder %s is not used, it belongs to another user (uid 54321)\n"},
        {"rule file writable by its group", 0700, false, 0660, false, finding,
         "yarapsp: rule file %sextra.yar is left out, it is writable by its group\n"},
        {"rule file writable by every user", 0700, false, 0606, false, finding,
         "yarapsp: rule file %sextra.yar is left out, it is writable by every user\n"},
        {"rule file of another user", 0700, false, 0600, true, finding,
         "yarapsp: rule file %sextra.yar is left out, it belongs to another user (uid 54321)\n"},
    };
    const std::string scanned = Result("dropped.txt", "SANDOCK-MARKER");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.folderOfOtherUser || c.extraOfOtherUser) && !root) {
            std::printf("skipped (only root can give a file to another user): %s\n", c.what);
            continue;
        }
        // Each case gets its own folder, rules1, rules2 and so on, so the modes and owner changes
        // of one case cannot affect the next.
        const std::string dir = tmp_.path() + "rules" + std::to_string(++n) + "/";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_TRUE(WriteFile(dir + "demo.yar", kRules));
        ASSERT_TRUE(
            WriteFile(dir + "extra.yar", "rule Extra_Rule { strings: $m = \"SANDOCK\" condition: $m }\n"));
        ASSERT_EQ(chmod((dir + "extra.yar").c_str(), c.extraMode), 0);
        if (c.extraOfOtherUser) {
            ASSERT_EQ(chown((dir + "extra.yar").c_str(), 54321, static_cast<gid_t>(-1)), 0);
        }
        ASSERT_EQ(chmod(dir.c_str(), c.folderMode), 0);
        if (c.folderOfOtherUser) {
            ASSERT_EQ(chown(dir.c_str(), 54321, static_cast<gid_t>(-1)), 0);
        }
        ScopedEnv rules("SANDOCK_YARA_RULES", dir);
        RunResult r = Scan(scanned);
        EXPECT_EQ(r.out, c.out);
        std::string err = c.err;
        // The folder path ends in "/", so "%sextra.yar" becomes the full path of the rule file.
        if (const size_t at = err.find("%s"); at != std::string::npos) err.replace(at, 2, dir);
        EXPECT_EQ(r.err, err);
    }
}

}  // namespace
