#include "sandock/worker/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "test_support.h"

namespace sandock::worker {
namespace {

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(Md5OfBytes(c.text), c.digest);
        ASSERT_TRUE(WriteTextFile(dir.path() + "f", c.text));
        EXPECT_EQ(Md5OfFile(dir.path() + "f"), c.digest);
    }
}

TEST(Md5, LargeFileAndUnreadable) {
    test::TempDir dir;
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(WriteTextFile(dir.path() + "big", big));
    EXPECT_EQ(Md5OfFile(dir.path() + "big"), Md5OfBytes(big));
    EXPECT_EQ(Md5OfFile(dir.path() + "missing"), "");
    EXPECT_EQ(Md5OfFile(dir.path()), "");  // a directory cannot be read as a file
}

TEST(Text, ExtensionOfFileNamePartOnly) {
    struct Case {
        const char* path;
        const char* ext;
    } cases[] = {{"/s/a.exe", "exe"},
                 {"/s/a.tar.gz", "gz"},
                 {"/s.d/noext", ""},
                 {"name.", ""},
                 {"/s/.hidden", "hidden"},
                 {"a.EXE", "EXE"},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(Extension(c.path), c.ext) << c.path;
    EXPECT_EQ(Dotted("exe"), ".exe");
    EXPECT_EQ(Dotted(""), "");
}

TEST(Text, ReplaceCaseInsensitiveAllOccurrences) {
    EXPECT_EQ(ReplaceAllIgnoreCase("a %SAMPLE% b %Sample%", "%sample%", "X"), "a X b X");
    EXPECT_EQ(ReplaceAllIgnoreCase("%sample%sample%", "%sample%", "Y"), "Ysample%");
    EXPECT_EQ(ReplaceAll("%vmid% %VMID%", "%vmid%", "v"), "v %VMID%");
    EXPECT_EQ(TrimBlanks(" \t x y \t"), "x y");
}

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

TEST(Files, MarkerCountsOnlyWithContent) {
    test::TempDir dir;
    EXPECT_FALSE(MarkerPresent(dir.path() + "m"));
    ASSERT_TRUE(WriteTextFile(dir.path() + "m", ""));
    EXPECT_FALSE(MarkerPresent(dir.path() + "m"));
    ASSERT_TRUE(WriteTextFile(dir.path() + "m", "Ready!"));
    EXPECT_TRUE(MarkerPresent(dir.path() + "m"));
    EXPECT_FALSE(MarkerPresent(dir.path()));
}

// Copies into the guest-writable exchange directory never write through an entry planted under the
// target name, and leave nothing behind when they fail.
TEST(ExchangeCopies, NeverThroughAPlantedEntry) {
    test::TempDir d;
    const std::string host = d.path() + "host", source = d.path() + "source";
    std::ofstream(host) << "host content";
    std::ofstream(source) << "sample bytes";
    for (bool atomic : {false, true}) {
        for (const char* planted : {"link", "folder", "fifo"}) {
            const std::string target = d.path() + "target";
            int made = std::string(planted) == "link"     ? ::symlink(host.c_str(), target.c_str())
                       : std::string(planted) == "folder" ? ::mkdir(target.c_str(), 0755)
                                                          : ::mkfifo(target.c_str(), 0644);
            ASSERT_EQ(made, 0) << planted;
            std::string error;
            bool ok = atomic ? CopyFileAtomic(source, target, &error)
                             : CopyFileExclusive(source, target, &error, true);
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

TEST(ExchangeCopies, LinkAsSourceRefusedWithNoFollow) {
    test::TempDir d;
    std::ofstream(d.path() + "real") << "x";
    ASSERT_EQ(::symlink((d.path() + "real").c_str(), (d.path() + "link").c_str()), 0);
    std::string error;
    EXPECT_FALSE(CopyFileExclusive(d.path() + "link", d.path() + "copy", &error, true));
    EXPECT_FALSE(IsRegularFile(d.path() + "copy"));
    EXPECT_EQ(Md5OfFile(d.path() + "link", &error, true), "");
    EXPECT_FALSE(error.empty());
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

}  // namespace
}  // namespace sandock::worker
