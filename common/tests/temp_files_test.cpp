#include "sandock/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include "sandock/lockfile.h"
#include "test_support.h"

namespace sandock {
namespace {

TEST(TempFiles, StaleOnesOfOurOwnNamingAreRemoved) {
    test::TempDir profiles;
    test::TempDir scripts;
    struct Entry {
        std::string path;
        bool directory;
        int age;
        bool removed;
    };
    const std::string p = profiles.path();
    const std::string s = scripts.path();
    const Entry entries[] = {
        {p + ".default.pref.Ab12cD", false, 120, true},             // a profile rewrite cut short
        {p + ".default.pref.bak.x9Y8z7", false, 120, true},         // a backup rewrite
        {p + ".default.pref.Ab12cE", false, 5, false},              // still being written
        {p + "default.pref", false, 120, false},                    // the profile itself
        {p + ".default.pref.too-long", false, 120, false},          // not our naming
        {p + ".lockfilemod_default.pref.Qw3rTy", true, 120, true},  // a lock set up or torn down
        {p + ".lockfilemod_default.pref.Qw3rTz", true, 5, false},
        {s + "ConsoleCommand.aB3dE6", false, 120, true},  // a script of a killed worker
        {s + "ConsoleCommand.aB3dE7", false, 5, false},
        {s + ".other.Ab12cD", false, 120, false},  // dot names are only ours beside profiles
    };
    for (const Entry& e : entries) {
        if (e.directory) {
            ASSERT_EQ(mkdir(e.path.c_str(), 0700), 0);
            test::WriteFile(TtlFileFor(e.path), "abcd");
        } else {
            test::WriteFile(e.path, "x");
        }
        test::BackdateFile(e.path, e.age);
    }
    // A link with our naming is not a file of ours.
    ASSERT_EQ(symlink("/etc/hostname", (p + ".planted.Zz9zZ9").c_str()), 0);
    struct timeval old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    ASSERT_EQ(lutimes((p + ".planted.Zz9zZ9").c_str(), old), 0);

    EXPECT_EQ(RemoveStaleTempFiles(p, s), 4);
    for (const Entry& e : entries) EXPECT_EQ(test::FileExists(e.path), !e.removed) << e.path;
    EXPECT_TRUE(test::FileExists(p + ".planted.Zz9zZ9"));
}

}  // namespace
}  // namespace sandock
