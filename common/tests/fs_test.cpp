// The file primitives of sandock/fs.h: moves, removals and the copies into folders others can write to.
#include "sandock/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
    std::string error;
    EXPECT_FALSE(MoveFile(dir.path() + "c", dir.path() + "nodir/c", &error));
    EXPECT_FALSE(error.empty());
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
        std::string error;
        EXPECT_FALSE(MoveFileNoReplace(d + "upload", d + taken, &error)) << taken;
        EXPECT_EQ(error, "exists") << taken;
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
    std::string error;
    EXPECT_FALSE(RemoveFile(dir.path() + "d", &error));  // a folder is not a file
    EXPECT_EQ(error, "delete: Is a directory");
    EXPECT_TRUE(RemoveTree(dir.path() + "d", &error));
    EXPECT_FALSE(Exists(dir.path() + "d"));
    EXPECT_FALSE(WriteTextFile(dir.path() + "none/f", "x", &error));
    EXPECT_EQ(error, "create: No such file or directory");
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
            std::string error;
            bool ok = CopyFileExclusive(source, target, &error, true);
            EXPECT_TRUE(ok) << planted << ": " << error;
            EXPECT_TRUE(IsRegularFile(target)) << planted;
            EXPECT_EQ(test::ReadFile(target), "sample bytes") << planted;
            EXPECT_EQ(test::ReadFile(host), "host content") << planted;
            EXPECT_TRUE(RemoveTree(target)) << planted;
        }
    }
    // No temporary copy is left beside the target.
    for (const std::string& name : ListDirectory(d.path()))
        EXPECT_NE(name.rfind(kCopyTempPrefix, 0), 0u) << name;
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
    std::string error;
    EXPECT_TRUE(ListDirectory(d.path() + "missing", &error).empty());
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;

    ASSERT_TRUE(WriteTextFile(d.path() + "kept", "old"));
    ASSERT_EQ(::chmod((d.path() + "kept").c_str(), 0640), 0);
    ASSERT_TRUE(WriteFileReplacing(d.path() + "kept", "new"));
    struct stat st {};
    ASSERT_EQ(::stat((d.path() + "kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(test::ReadFile(d.path() + "kept"), "new");
    EXPECT_EQ(ListDirectory(d.path(), &error), std::vector<std::string>{"kept"});

    error.clear();
    EXPECT_FALSE(WriteFileReplacing(d.path() + "missing/f", "x", &error));
    EXPECT_EQ(error.rfind("create: ", 0), 0u) << error;
}

}  // namespace
}  // namespace sandock
