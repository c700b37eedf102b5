// The file primitives of sandock/fs.h: moves, removals and the copies into folders others can write to.
#include "sandock/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_support.h"

namespace sandock {
namespace {

TEST(Files, MoveReplacesTargetAndKeepsSourceOnFailure) {
    test::TempDir dir;
    ASSERT_TRUE(WriteTextFile(dir.path() + "a", "new"));
    ASSERT_TRUE(WriteTextFile(dir.path() + "b", "old"));
    ASSERT_TRUE(MoveFile(dir.path() + "a", dir.path() + "b"));
    EXPECT_FALSE(Exists(dir.path() + "a"));
    EXPECT_EQ(FileSize(dir.path() + "b"), 3);

    // A target folder that does not exist: the source stays.
    ASSERT_TRUE(WriteTextFile(dir.path() + "c", "data"));
    const IoStatus moved = MoveFile(dir.path() + "c", dir.path() + "nodir/c");
    EXPECT_FALSE(moved);
    EXPECT_EQ(moved.cause(), std::strerror(ENOENT));
    EXPECT_EQ(moved.errorNumber(), ENOENT);
    EXPECT_EQ(FileSize(dir.path() + "c"), 4);
}

// Filing never replaces what is already in the result folder, whatever holds the name there.
TEST(Files, MoveWithoutReplacing) {
    test::TempDir dir;
    const std::string d = dir.path();
    ASSERT_TRUE(WriteTextFile(d + "a", "new"));
    ASSERT_TRUE(MoveFileNoReplace(d + "a", d + "b"));
    EXPECT_FALSE(Exists(d + "a"));
    EXPECT_EQ(FileSize(d + "b"), 3);

    ASSERT_TRUE(WriteTextFile(d + "filed", "evidence"));
    ASSERT_TRUE(WriteTextFile(d + "host", "host"));
    ASSERT_EQ(::symlink((d + "host").c_str(), (d + "link").c_str()), 0);
    ASSERT_EQ(::mkdir((d + "folder").c_str(), 0755), 0);
    for (const char* taken : {"filed", "link", "folder"}) {
        ASSERT_TRUE(WriteTextFile(d + "upload", "forged"));
        const IoStatus moved = MoveFileNoReplace(d + "upload", d + taken);
        EXPECT_FALSE(moved) << taken;
        EXPECT_EQ(moved.cause(), "exists") << taken;
        EXPECT_EQ(moved.errorNumber(), EEXIST) << taken;
        EXPECT_EQ(FileSize(d + "upload"), 6) << taken;  // the source stays
    }
    EXPECT_EQ(test::ReadFile(d + "filed"), "evidence");
    EXPECT_EQ(test::ReadFile(d + "host"), "host");

    // A link is moved as a link, never as the file it points to.
    ASSERT_TRUE(MoveFileNoReplace(d + "link", d + "moved-link"));
    char target[256] = {};
    EXPECT_GT(::readlink((d + "moved-link").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), d + "host");
}

TEST(Files, RemoveSaysWhyAnEntryStays) {
    test::TempDir dir;
    ASSERT_TRUE(WriteTextFile(dir.path() + "f", "x"));
    EXPECT_TRUE(RemoveFile(dir.path() + "f"));
    EXPECT_FALSE(Exists(dir.path() + "f"));
    EXPECT_TRUE(RemoveFile(dir.path() + "f"));  // already gone counts as removed
    ASSERT_EQ(::mkdir((dir.path() + "d").c_str(), 0755), 0);
    const IoStatus removed = RemoveFile(dir.path() + "d");  // a folder is not a file
    EXPECT_FALSE(removed);
    EXPECT_EQ(removed.cause(), "delete: Is a directory");
    EXPECT_EQ(removed.errorNumber(), EISDIR);
    EXPECT_TRUE(RemoveTree(dir.path() + "d"));
    EXPECT_FALSE(Exists(dir.path() + "d"));
    EXPECT_EQ(WriteTextFile(dir.path() + "none/f", "x").cause(), "create: No such file or directory");
}

TEST(Files, MoveAcrossFileSystemsCopiesThenDeletes) {
    // /dev/shm is a tmpfs on Linux; /tmp may be one too, so only run when they differ.
    test::TempDir dir;
    struct stat a {
    }, b{};
    if (::stat(dir.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    std::string target = "/dev/shm/sandock-move-test-" + std::to_string(::getpid());
    ASSERT_TRUE(WriteTextFile(dir.path() + "x", "payload"));
    ASSERT_TRUE(MoveFile(dir.path() + "x", target));
    EXPECT_FALSE(Exists(dir.path() + "x"));
    EXPECT_EQ(FileSize(target), 7);
    ::unlink(target.c_str());
}

// Copies into the guest-writable exchange directory never write through an entry planted under the
// target name, and leave nothing behind when they fail.
TEST(ExchangeCopies, NeverThroughAPlantedEntry) {
    test::TempDir d;
    const std::string host = d.path() + "host", source = d.path() + "source";
    std::ofstream(host) << "host content";
    std::ofstream(source) << "sample bytes";
    {
        for (const char* planted : {"link", "folder", "fifo"}) {
            const std::string target = d.path() + "target";
            int made = std::string(planted) == "link"     ? ::symlink(host.c_str(), target.c_str())
                       : std::string(planted) == "folder" ? ::mkdir(target.c_str(), 0755)
                                                          : ::mkfifo(target.c_str(), 0644);
            ASSERT_EQ(made, 0) << planted;
            const IoStatus copied = CopyFileExclusive(source, target, true);
            EXPECT_TRUE(copied) << planted << ": " << copied.cause();
            EXPECT_TRUE(IsRegularFile(target)) << planted;
            EXPECT_EQ(test::ReadFile(target), "sample bytes") << planted;
            EXPECT_EQ(test::ReadFile(host), "host content") << planted;
            EXPECT_TRUE(RemoveTree(target)) << planted;
        }
    }
    // No temporary copy is left beside the target.
    const IoResult<std::vector<std::string>> names = ListDirectory(d.path());
    ASSERT_TRUE(names) << names.cause();
    for (const std::string& name : *names) EXPECT_NE(name.rfind(kCopyTempPrefix, 0), 0u) << name;
}

TEST(ExchangeCopies, RemoveTreeDoesNotFollowLinks) {
    test::TempDir d;
    ::mkdir((d.path() + "outside").c_str(), 0755);
    std::ofstream(d.path() + "outside/keep") << "k";
    ::mkdir((d.path() + "tree").c_str(), 0755);
    ::mkdir((d.path() + "tree/sub").c_str(), 0755);
    std::ofstream(d.path() + "tree/sub/f") << "f";
    ::symlink((d.path() + "outside").c_str(), (d.path() + "tree/link").c_str());
    EXPECT_TRUE(RemoveTree(d.path() + "tree"));
    EXPECT_FALSE(IsDirectory(d.path() + "tree"));
    EXPECT_TRUE(IsRegularFile(d.path() + "outside/keep"));
}

// A listing or a replacement that fails says why; a replacement keeps the permissions of what it replaces.
TEST(Files, ListingAndReplacementReportTheirCause) {
    test::TempDir d;
    const IoResult<std::vector<std::string>> missing = ListDirectory(d.path() + "missing");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.cause(), "open: No such file or directory");
    EXPECT_EQ(missing.errorNumber(), ENOENT);
    // Not a folder at all.
    ASSERT_TRUE(WriteTextFile(d.path() + "plain", ""));
    EXPECT_EQ(ListDirectory(d.path() + "plain").errorNumber(), ENOTDIR);
    ASSERT_TRUE(RemoveFile(d.path() + "plain"));

    ASSERT_TRUE(WriteTextFile(d.path() + "kept", "old"));
    ASSERT_EQ(::chmod((d.path() + "kept").c_str(), 0640), 0);
    ASSERT_TRUE(WriteFileReplacing(d.path() + "kept", "new"));
    struct stat st {};
    ASSERT_EQ(::stat((d.path() + "kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(test::ReadFile(d.path() + "kept"), "new");
    const IoResult<std::vector<std::string>> listed = ListDirectory(d.path());
    ASSERT_TRUE(listed) << listed.cause();
    EXPECT_EQ(*listed, std::vector<std::string>{"kept"});

    const IoStatus replaced = WriteFileReplacing(d.path() + "missing/f", "x");
    EXPECT_EQ(replaced.cause(), "create: No such file or directory");
    EXPECT_EQ(replaced.errorNumber(), ENOENT);

    // Reading: the data, or the step that failed.
    const IoResult<std::string> read = ReadWholeFile(d.path() + "kept");
    ASSERT_TRUE(read) << read.cause();
    EXPECT_EQ(*read, "new");
    EXPECT_EQ(ReadWholeFile(d.path() + "missing").cause(), "open: No such file or directory");
    EXPECT_EQ(ReadWholeFile(d.path()).cause(), "read: Is a directory");
}

// A replacement whose filler fails leaves the target as it was and no temporary file; with the flush
// left to the caller the file is published just the same.
TEST(Files, ReplaceFileKeepsTheTargetOnFailureAndMayLeaveTheFlush) {
    test::TempDir d;
    const std::string target = d.path() + "published";
    ASSERT_TRUE(WriteTextFile(target, "before"));
    for (const bool flush : {true, false}) {
        const std::string before = test::ReadFile(target);
        ReplaceOptions options{TempPathBeside(target, ".replace.")};
        options.flush = flush;
        const IoStatus failed =
            ReplaceFile(target, options, [](int) { return IoStatus::Failure("write: disk full", ENOSPC); });
        EXPECT_EQ(failed.cause(), "write: disk full") << flush;
        EXPECT_EQ(failed.errorNumber(), ENOSPC) << flush;
        EXPECT_EQ(test::ReadFile(target), before) << flush;

        const std::string text = flush ? "flushed" : "flushed by the caller";
        ASSERT_TRUE(ReplaceFile(target, options, FillWith(text))) << flush;
        EXPECT_EQ(test::ReadFile(target), text) << flush;
        const IoResult<std::vector<std::string>> names = ListDirectory(d.path());
        ASSERT_TRUE(names) << names.cause();
        EXPECT_EQ(*names, std::vector<std::string>{"published"}) << flush;
    }
}

// What someone else placed is read only as a regular file of its own, and a FIFO never makes it wait.
TEST(Files, OpenSingleLinkFileRefusesLinksSecondNamesAndOtherKinds) {
    test::TempDir dir;
    const std::string d = dir.path();
    ASSERT_TRUE(WriteTextFile(d + "plain", "bytes"));
    ASSERT_TRUE(WriteTextFile(d + "twice", "bytes"));
    ASSERT_EQ(::link((d + "twice").c_str(), (d + "second").c_str()), 0);
    ASSERT_EQ(::symlink((d + "plain").c_str(), (d + "symlink").c_str()), 0);
    ASSERT_EQ(::symlink((d + "gone").c_str(), (d + "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((d + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((d + "folder").c_str(), 0700), 0);
    struct Case {
        const char* name;
        int errorNumber;  // 0: opened
        const char* cause;
    } cases[] = {
        {"plain", 0, ""},
        {"twice", EMLINK, "a file with more than one link"},
        {"symlink", ELOOP, "a symbolic link"},
        {"dangling", ELOOP, "a symbolic link"},
        {"fifo", EINVAL, "not a regular file"},
        {"folder", EINVAL, "not a regular file"},
        {"missing", ENOENT, std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        IoResult<int> fd = OpenSingleLinkFile(d + c.name);
        EXPECT_EQ(static_cast<bool>(fd), c.errorNumber == 0) << c.name;
        EXPECT_EQ(fd.errorNumber(), c.errorNumber) << c.name;
        EXPECT_EQ(fd.cause(), c.cause) << c.name;
        if (fd) {
            EXPECT_EQ(ReadUpTo(*fd, 16), "bytes");
            ::close(*fd);
        }
    }
}

}  // namespace
}  // namespace sandock
