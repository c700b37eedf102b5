#include "sandock/runlog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sandock/timefmt.h"
#include "test_support.h"

namespace sandock {
namespace {

TEST(RunLog, LineFormat) {
    // 2010-03-07 14:05:09 as local wall-clock seconds.
    EXPECT_EQ(FormatRunLogLine(1267970709, "Analysis started"), "2010/03/07 - 14:05:09 | Analysis started");
    EXPECT_EQ(FormatTime("%yyyy%mm%dd-%hh%ii%ss %x", 0), "19700101-000000 %x");
}

TEST(RunLog, AppendsLinesUnderItsLock) {
    test::TempDir dir;
    const std::string profile = dir.path() + "default.pref";
    ASSERT_TRUE(WriteRunLog(profile, "first"));
    ASSERT_TRUE(WriteRunLog(profile, "second | with bar"));
    std::string log = test::ReadFile(profile + ".log");
    ASSERT_EQ(log.size(), 2 * 24 + std::string("first\nsecond | with bar\n").size());
    EXPECT_EQ(log.substr(21, 9), " | first\n");
    EXPECT_FALSE(test::FileExists(dir.path() + "lockfilemod_default.pref.log"));
}

TEST(ShellCommand, RunsAMultiLineScriptInTheCurrentDirectory) {
    test::TempDir dir;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // Three lines, one shell: a variable set on the first line is seen by the third.
    EXPECT_TRUE(
        ShellCommand("X=from-one-shell\npwd > where.txt\necho \"$X $$\" > out.txt\necho \"$0\" > self.txt"));
    std::filesystem::current_path(old);
    std::string where = test::ReadFile(dir.path() + "where.txt");
    EXPECT_EQ(std::filesystem::canonical(where.substr(0, where.size() - 1)),
              std::filesystem::canonical(dir.path()));
    EXPECT_TRUE(test::ReadFile(dir.path() + "out.txt").starts_with("from-one-shell "));
    // The private script is gone afterwards.
    std::string self = test::ReadFile(dir.path() + "self.txt");
    EXPECT_TRUE(self.starts_with("/tmp/ConsoleCommand.")) << self;
    EXPECT_FALSE(test::FileExists(self.substr(0, self.size() - 1)));
}

}  // namespace
}  // namespace sandock
