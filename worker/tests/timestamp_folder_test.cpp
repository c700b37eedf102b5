// Timestamp folders: a worker never files into a folder that another worker sharing the results
// directory made in the same second.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sandock/timefmt.h"
#include "sandock/worker/filing_rules.h"
#include "test_support.h"

namespace sandock::worker {
namespace {

TEST(TimestampFolder, TakenSecondsAreSkipped) {
    test::TempDir dir("sandock-results");
    const int64_t start = 1700000000;
    int64_t first = start, second = start, third = start;
    std::string error;
    ASSERT_TRUE(ClaimTimestampFolder(dir.path(), &first, &error)) << error;
    ASSERT_TRUE(ClaimTimestampFolder(dir.path(), &second, &error)) << error;
    ASSERT_TRUE(ClaimTimestampFolder(dir.path(), &third, &error)) << error;
    EXPECT_EQ(first, start);
    EXPECT_EQ(second, start + 1);
    EXPECT_EQ(third, start + 2);
    for (int64_t t : {first, second, third}) EXPECT_TRUE(test::FileExists(ResultFolder(dir.path(), true, t)));
}

TEST(TimestampFolder, AnUnwritableResultsDirectoryIsNamed) {
    std::string error;
    int64_t t = 1700000000;
    EXPECT_FALSE(ClaimTimestampFolder("/nonexistent-results/", &t, &error));
    EXPECT_NE(error.find("/nonexistent-results/"), std::string::npos) << error;
}

}  // namespace
}  // namespace sandock::worker
