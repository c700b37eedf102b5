#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "sandock/default_profile.h"
#include "sandock/fs.h"
#include "sandock/profile.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "sandock/text.h"
#include "test_support.h"

namespace sandock {
namespace {

const std::string kHead = "; hand-made\r\n[general]\r\nsamplename = x\r\n\r\n[status]\r\n";

TEST(WriteStatus, ReplacesOnlyTheTail) {
    struct Case {
        const char* name;
        std::string tail;
        StatusUpdate update;
        std::string expectedTail;
    };
    const Case cases[] = {
        {"quit only changes the quit line",
         "last = /s/a\nquit = 0\nactual = \n",
         {.quit = 2},
         "last = /s/a\nquit = 2\nactual = \n"},
        {"missing keys appended in order, comments dropped",
         ";c\nquit = 1\n",
         {.actual = "/s/b", .last = "/s/a", .progressmax = -4},
         "quit = 1\nactual = /s/b\nlast = /s/a\nprogressmax = -4\n"},
        {"non-zero starttime kept", "starttime = 100\n", {.starttime = 200}, "starttime = 100\n"},
        {"starttime set when 0", "starttime = 0\n", {.starttime = 200}, "starttime = 200\n"},
        {"starttime set when missing", "quit = 0\n", {.starttime = 200}, "quit = 0\nstarttime = 200\n"},
        {"starttime 0 always written", "starttime = 100\n", {.starttime = 0}, "starttime = 0\n"},
        {"nothing given keeps the keys", "a = 1\n", {}, "a = 1\n"},
    };
    test::TempDir dir;
    const std::string path = dir.path() + "p.pref";
    for (const Case& c : cases) {
        test::WriteFile(path, kHead + c.tail);
        ASSERT_TRUE(WriteStatus(path, c.update)) << c.name;
        EXPECT_EQ(test::ReadFile(path), kHead + c.expectedTail) << c.name;
    }
}

TEST(WriteStatus, ActualMissingBecomesLastLine) {
    test::TempDir dir;
    const std::string path = dir.path() + "default.pref";
    std::string text(kDefaultProfile);
    text.erase(text.find("actual = \n"));
    test::WriteFile(path, text);
    ASSERT_TRUE(WriteStatus(path, {.actual = "/samples/evil.exe"}));
    std::string after = test::ReadFile(path);
    EXPECT_TRUE(after.ends_with("starttime = \nactual = /samples/evil.exe\n"));
    EXPECT_EQ(after.substr(0, after.find("[status]")), text.substr(0, text.find("[status]")));
}

TEST(WriteStatus, ProfileWithoutStatusSectionGetsOne) {
    test::TempDir dir;
    const std::string path = dir.path() + "p.pref";
    test::WriteFile(path, "[general]\nx = 1");
    ASSERT_TRUE(WriteStatus(path, {.quit = 1}));
    EXPECT_EQ(test::ReadFile(path), "[general]\nx = 1\n[status]\nquit = 1\n");
    auto st = ReadStatus(path);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->quit, 1);
    EXPECT_FALSE(WriteStatus(dir.path() + "missing.pref", {.quit = 1}));
    // A value with a line end is refused whole: it would add keys of its own.
    EXPECT_FALSE(WriteStatus(path, {.actual = "/s/evil\rquit = 2", .quit = 0}));
    EXPECT_FALSE(WriteStatus(path, {.last = "x\nprogressact = 9"}));
    EXPECT_EQ(test::ReadFile(path), "[general]\nx = 1\n[status]\nquit = 1\n");
}

// Headers the readers accept are the ones WriteStatus rewrites after: a stop request written by the GUI
// is the one the worker reads, and no second "[status]" appears.
TEST(WriteStatus, FindsTheHeaderTheReadersFind) {
    struct Case {
        const char* name;
        std::string head;   // up to and including the status header line
        std::string after;  // groups after [status]: kept
    };
    const Case cases[] = {
        {"capital S", "[general]\nx = 1\n[Status]\n", ""},
        {"blank after", "[general]\nx = 1\n[status] \n", ""},
        {"blank before", "[general]\nx = 1\n [status]\n", ""},
        {"tab, capitals, text after ]", "[general]\r\n\t[STATUS]old\r\n", ""},
        {"byte-order mark, first line", "\xEF\xBB\xBF[status]\n", ""},
        {"a later section is kept", "[general]\n[status]\n", "[type-late]\nactive = 1\n"},
        {"only the first status group", "[status]\r", "[status]\nquit = 7\n"},
    };
    test::TempDir dir;
    const std::string path = dir.path() + "p.pref";
    for (const Case& c : cases) {
        test::WriteFile(path, c.head + "quit = 0\nlast = /s/a\n" + c.after);
        ASSERT_TRUE(WriteStatus(path, {.quit = 1, .progressact = 5})) << c.name;
        const std::string bytes = test::ReadFile(path);
        std::string head = c.head;
        if (head.back() != '\n' && head.back() != '\r') head += '\n';
        EXPECT_EQ(bytes, head + "quit = 1\nlast = /s/a\nprogressact = 5\n" + c.after) << c.name;
        auto st = ReadStatus(path);
        ASSERT_TRUE(st) << c.name;
        EXPECT_EQ(st->quit, 1) << c.name;
        EXPECT_EQ(st->progressact, 5) << c.name;
        EXPECT_EQ(st->last, "/s/a") << c.name;
    }
    // A header that ends the file without a line end.
    test::WriteFile(path, "[general]\n[Status]");
    ASSERT_TRUE(WriteStatus(path, {.quit = 1}));
    EXPECT_EQ(test::ReadFile(path), "[general]\n[Status]\nquit = 1\n");
}

// A profile that is a symlink stays one: status writes, backups, restores and saves go to its target.
TEST(WriteStatus, SymlinkedProfileKeepsItsLink) {
    test::TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "store").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir.path() + "profiles").c_str(), 0700), 0);
    const std::string target = dir.path() + "store/real.pref";
    const std::string middle = dir.path() + "store/middle.pref";
    const std::string path = dir.path() + "profiles/p.pref";
    test::WriteFile(target, std::string(kDefaultProfile));
    // A chain of two links, the first relative.
    ASSERT_EQ(symlink("real.pref", middle.c_str()), 0);
    ASSERT_EQ(symlink(middle.c_str(), path.c_str()), 0);
    EXPECT_EQ(ResolveFileLinks(path), dir.path() + "store/real.pref");

    ASSERT_TRUE(BackupProfile(path));
    ASSERT_TRUE(WriteStatus(path, {.actual = "/s/x"}));
    // A cut-off target: the restore writes through the links.
    test::WriteFile(target, "[general]\nvmid = ");
    auto isLink = [](const std::string& p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    EXPECT_TRUE(isLink(path));
    EXPECT_TRUE(isLink(middle));
    EXPECT_EQ(RestoreAfterForcedQuit(path), BackupOutcome::Restored);
    EXPECT_TRUE(isLink(path));
    EXPECT_EQ(test::ReadFile(target), std::string(kDefaultProfile));

    Profile p;
    ASSERT_TRUE(p.Open(path));
    p.SelectGroup("general");
    p.WriteText("vmid", "guest7");
    ASSERT_TRUE(p.Close());
    EXPECT_TRUE(isLink(path));
    EXPECT_NE(test::ReadFile(target).find("vmid = guest7\n"), std::string::npos);
    // No temporary file stays in either directory.
    for (const char* sub : {"store", "profiles"})
        for (const auto& e : std::filesystem::directory_iterator(dir.path() + sub))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// The plain replacing write is the one for directories others write into: a planted link there is
// replaced, its target never written.
TEST(WriteFileReplacing, ReplacesALinkInsteadOfFollowingIt) {
    test::TempDir dir;
    test::WriteFile(dir.path() + "host-file", "precious");
    ASSERT_EQ(symlink((dir.path() + "host-file").c_str(), (dir.path() + "sandock.pref").c_str()), 0);
    ASSERT_TRUE(WriteFileReplacing(dir.path() + "sandock.pref", "copy"));
    EXPECT_EQ(test::ReadFile(dir.path() + "host-file"), "precious");
    EXPECT_EQ(test::ReadFile(dir.path() + "sandock.pref"), "copy");
}

// Two processes updating the status and logging at the same time: no update lost, no torn line.
TEST(WriteStatus, TwoProcessesNeverLoseUpdatesOrTearLines) {
    test::TempDir dir;
    const std::string path = dir.path() + "p.pref";
    test::WriteFile(path, std::string(kDefaultProfile));
    constexpr int kRounds = 60;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        if (children[c] == 0) {
            for (int i = 0; i < kRounds; ++i) {
                // Each child writes its own key; an unlocked read-modify-write would lose the other's.
                const bool first = c == 0;
                if (!WriteStatus(path, first ? StatusUpdate{.actual = "child0-" + std::to_string(i)}
                                             : StatusUpdate{.last = "child1-" + std::to_string(i)}))
                    _exit(1);
                if (!WriteRunLog(path, "line from child " + std::to_string(c) + " number " +
                                           std::to_string(i) + std::string(200, 'x')))
                    _exit(2);
            }
            _exit(0);
        }
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto st = ReadStatus(path);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->actual, "child0-" + std::to_string(kRounds - 1));
    EXPECT_EQ(st->last, "child1-" + std::to_string(kRounds - 1));
    std::string head = test::ReadFile(path);
    EXPECT_EQ(head.substr(0, head.find("[status]")),
              std::string(kDefaultProfile).substr(0, kDefaultProfile.find("[status]")));

    std::istringstream log(test::ReadFile(RunLogPath(path)));
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
        EXPECT_NE(line.find(" | line from child "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(std::string(200, 'x'))) << line;
    }
    EXPECT_EQ(lines, 2 * kRounds);
}

// The backup replaces the profile only where the profile lost something (missing, empty, cut off before
// its [status]); a whole profile holds everything written after the backup and keeps it.
TEST(Backup, RestoreOnlyWhatProtectsSomething) {
    const std::string saved = std::string(kDefaultProfile);
    const std::string edited = ReplaceAll(saved, "samplename = shady", "samplename = edited");
    struct Case {
        const char* name;
        std::optional<std::string> profile;  // nullopt: missing
        BackupOutcome outcome;
        std::string after;  // the profile afterwards
    };
    const Case cases[] = {
        {"missing", std::nullopt, BackupOutcome::Restored, saved},
        {"empty", "", BackupOutcome::Restored, saved},
        {"cut before [status]", saved.substr(0, saved.find("[status]") - 20), BackupOutcome::Restored, saved},
        {"saved after the backup", edited, BackupOutcome::SetAside, edited},
        {"progress after the backup", saved + "", BackupOutcome::SetAside, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.path() + "default.pref";
        test::WriteFile(path, saved);
        ASSERT_TRUE(BackupProfile(path));
        if (!c.profile)
            ASSERT_EQ(unlink(path.c_str()), 0);
        else
            test::WriteFile(path, *c.profile);
        std::string expected = c.after;
        if (std::string_view(c.name) == "progress after the backup") {
            // The killed worker's last writes: a finished sample and a stop request of the GUI.
            ASSERT_TRUE(WriteStatus(path, {.last = "/s/5", .quit = 1, .progressact = 5}));
            expected = test::ReadFile(path);
        }
        EXPECT_EQ(RestoreAfterForcedQuit(path), c.outcome);
        EXPECT_EQ(test::ReadFile(path), expected);
        EXPECT_FALSE(test::FileExists(BackupPath(path)));
        const std::string log = test::ReadFile(RunLogPath(path));
        if (c.outcome == BackupOutcome::Restored) {
            EXPECT_NE(log.find(" | Configuration file has been restored due to a forced quit last time!\n"),
                      std::string::npos);
            EXPECT_FALSE(test::FileExists(SetAsideBackupPath(path)));
        } else {
            // Set aside, not lost, with one line that says where.
            EXPECT_EQ(test::ReadFile(SetAsideBackupPath(path)), saved);
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            EXPECT_NE(log.find("set aside as " + SetAsideBackupPath(path)), std::string::npos) << log;
        }
        EXPECT_EQ(RestoreAfterForcedQuit(path), BackupOutcome::None);  // nothing left to restore
    }
}

TEST(ProfileStore, DirectoryFromHome) {
    const char* old = getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", "/home/analyst", 1);
    EXPECT_EQ(ProfileDirectory(), "/home/analyst/.sandock/");
    setenv("HOME", "/home/analyst/", 1);
    EXPECT_EQ(ProfileDirectory(), "/home/analyst/.sandock/");
    setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace sandock
