// The I/O result: success, a failure's cause as a log line shows it, and the errno that travels with it.
#include "sandock/io_result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sandock {
namespace {

TEST(IoResult, StatusCarriesTheCauseAsLogLinesShowIt) {
    const IoStatus ok;
    EXPECT_TRUE(ok);
    EXPECT_EQ(ok.cause(), "");
    EXPECT_EQ(ok.errorNumber(), 0);

    struct Case {
        IoStatus status;
        std::string cause;
        int errorNumber;
    };
    const std::vector<Case> cases = {
        {IoStatus::Errno("rename", EACCES), std::string("rename: ") + std::strerror(EACCES), EACCES},
        {IoStatus::Failure("exists", EEXIST), "exists", EEXIST},
        {IoStatus::Failure("short copy: 3 of 4 bytes"), "short copy: 3 of 4 bytes", 0},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.status) << c.cause;
        EXPECT_EQ(c.status.cause(), c.cause);
        EXPECT_EQ(c.status.errorNumber(), c.errorNumber) << c.cause;
    }

    errno = ENOENT;  // the default is errno as the failing call left it
    const IoStatus fromErrno = IoStatus::Errno("open");
    EXPECT_EQ(fromErrno.cause(), std::string("open: ") + std::strerror(ENOENT));
    EXPECT_EQ(fromErrno.errorNumber(), ENOENT);
}

TEST(IoResult, ValueOrFailure) {
    IoResult<std::string> read = std::string("bytes");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "bytes");
    EXPECT_EQ(read->size(), 5u);
    EXPECT_TRUE(read.status());
    EXPECT_EQ(std::move(read).value_or("fallback"), "bytes");

    IoResult<std::vector<std::string>> listing = IoStatus::Errno("open", ENOTDIR);
    EXPECT_FALSE(listing);
    EXPECT_EQ(listing.cause(), std::string("open: ") + std::strerror(ENOTDIR));
    EXPECT_EQ(listing.errorNumber(), ENOTDIR);
    EXPECT_FALSE(listing.status());
    EXPECT_TRUE(listing.value_or({}).empty());

    // A value that can only be moved comes out whole.
    IoResult<std::unique_ptr<int>> owned = std::make_unique<int>(7);
    ASSERT_TRUE(owned);
    std::unique_ptr<int> taken = *std::move(owned);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace sandock
