// The tests' own temporary folder must clean up after every test, whatever the test left in it, and must
// never reach outside it.
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "sandock/fs.h"

namespace sandock {
namespace {

namespace fs = std::filesystem;

// An "outside" folder in a separate base holds a file that links inside the probe point to. The
// probe is created under base/tmp by redirecting $TMPDIR.
TEST(TestSupport, TempDirIsMadeUnderTmpdirAndRemovedWithoutFollowingLinks) {
    test::TempDir base("sandock-support-base");
    const std::string outside = base.path() + "outside/";
    fs::create_directory(outside);
    ASSERT_TRUE(test::WriteFile(outside + "keep", "precious"));

    std::string made;
    {
        // Declared before the TempDir, so it is destroyed after it. $TMPDIR matters only while the
        // TempDir is constructed.
        test::ScopedEnv tmpdir("TMPDIR", base.path() + "tmp");
        // mkdtemp needs the parent to exist, so base/tmp is made before the probe folder.
        fs::create_directory(base.path() + "tmp");
        test::TempDir dir("probe");
        made = dir.path();
        // rfind with position 0 can only match at the start, so this is a prefix check.
        EXPECT_EQ(made.rfind(base.path() + "tmp/probe.", 0), 0u) << made;
        EXPECT_EQ(made.back(), '/');
        EXPECT_EQ(dir.fsPath().string() + "/", made);
        // Both a folder link and a file link point outside. Removal must delete the links
        // themselves, and the check below shows the target file survives.
        fs::create_directory_symlink(outside, made + "link");
        fs::create_symlink(outside + "keep", made + "file-link");
        fs::create_directories(made + "a/b");
        ASSERT_TRUE(test::WriteFile(made + "a/b/c", "x"));
    }
    EXPECT_FALSE(test::FileExists(made));
    EXPECT_EQ(test::ReadFile(outside + "keep"), "precious");
}

TEST(TestSupport, FoldersTheTestLockedAreRemovedToo) {
    std::string made;
    {
        // Permissions are taken away from the bottom up: a read-only deep folder, an unreadable
        // middle and a read-only top. With them, the first RemoveTree fails and the permission
        // repair path has to run.
        test::TempDir dir("locked");
        made = dir.path();
        fs::create_directories(made + "ro/deep");
        ASSERT_TRUE(test::WriteFile(made + "ro/deep/f", "x"));
        ::chmod((made + "ro/deep").c_str(), 0500);
        ::chmod((made + "ro").c_str(), 0000);
        ::chmod(made.c_str(), 0500);
    }
    EXPECT_FALSE(test::FileExists(made));
}

TEST(TestSupport, FileHelpers) {
    test::TempDir dir;
    // The length is given explicitly so the embedded NUL is kept, along with CR, LF and 0xff, all
    // of which must round-trip unchanged.
    const std::string bytes("a\0b\r\n\xff", 6);
    ASSERT_TRUE(test::WriteFile(dir.path() + "f", bytes));
    EXPECT_EQ(test::ReadFile(dir.path() + "f"), bytes);
    EXPECT_EQ(test::ReadFile(dir.path() + "missing"), "");
    // Writing fails when the parent folder does not exist.
    EXPECT_FALSE(test::WriteFile(dir.path() + "no/such/folder", "x"));

    fs::create_symlink(dir.path() + "nowhere", dir.path() + "dangling");
    EXPECT_TRUE(test::FileExists(dir.path() + "dangling"));
    EXPECT_FALSE(test::FileExists(dir.path() + "nowhere"));

    fs::create_directory(dir.path() + "B");
    ASSERT_TRUE(test::WriteFile(dir.path() + "a", ""));
    // Byte order puts the capital "B" first. The dangling link is listed like any other entry.
    EXPECT_EQ(test::SortedEntries(dir.path()), (std::vector<std::string>{"B", "a", "dangling", "f"}));
    EXPECT_TRUE(test::SortedEntries(dir.path() + "missing/").empty());

    ASSERT_TRUE(test::BackdateFile(dir.path() + "f", 3600));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "f").c_str(), &st), 0);
    // The window from 3599 to 3700 seconds ago allows for time passing between the backdating and
    // the check.
    EXPECT_LE(st.st_mtime, std::time(nullptr) - 3599);
    EXPECT_GE(st.st_mtime, std::time(nullptr) - 3700);
    ASSERT_TRUE(test::SetFileTime(dir.path() + "f", 1267970709));
    ASSERT_EQ(::stat((dir.path() + "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1267970709);

    EXPECT_TRUE(sandock::RemoveTree(dir.path() + "B"));
    EXPECT_FALSE(test::FileExists(dir.path() + "B"));
}

TEST(TestSupport, ScopedEnvPutsBackWhatWasThere) {
    const char* kName = "SANDOCK_TEST_SUPPORT_VARIABLE";
    ::unsetenv(kName);
    {
        test::ScopedEnv set(kName, "one");
        EXPECT_STREQ(std::getenv(kName), "one");
        {
            // The inner object unsets the variable, and its destructor brings back "one". The
            // outer one then restores the unset state.
            test::ScopedEnv unset(kName, std::nullopt);
            EXPECT_EQ(std::getenv(kName), nullptr);
        }
        EXPECT_STREQ(std::getenv(kName), "one");
    }
    EXPECT_EQ(std::getenv(kName), nullptr);
}

}  // namespace
}  // namespace sandock
