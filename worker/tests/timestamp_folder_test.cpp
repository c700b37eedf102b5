// Timestamp folders: a worker never files into a folder that another worker sharing the results
// directory made in the same second.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "sandock/timefmt.h"
#include "sandock/worker/filing_rules.h"
#include "test_support.h"

namespace sandock::worker {
namespace {

TEST(TimestampFolder, TakenSecondsAreSkipped) {
    test::TempDir dir("sandock-results");
    const int64_t start = 1700000000;
    int64_t first = start, second = start, third = start;
    for (int64_t* t : {&first, &second, &third}) {
        const IoStatus claimed = ClaimTimestampFolder(dir.path(), t);
        ASSERT_TRUE(claimed) << claimed.cause();
    }
    EXPECT_EQ(first, start);
    EXPECT_EQ(second, start + 1);
    EXPECT_EQ(third, start + 2);
    for (int64_t t : {first, second, third}) EXPECT_TRUE(test::FileExists(ResultFolder(dir.path(), true, t)));
}

TEST(TimestampFolder, AnUnwritableResultsDirectoryIsNamed) {
    int64_t t = 1700000000;
    const IoStatus claimed = ClaimTimestampFolder("/nonexistent-results/", &t);
    EXPECT_FALSE(claimed);
    EXPECT_NE(claimed.cause().find("/nonexistent-results/"), std::string::npos) << claimed.cause();
    EXPECT_EQ(claimed.errorNumber(), ENOENT);
}

}  // namespace
}  // namespace sandock::worker
