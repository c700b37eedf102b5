// The queue address: libpq's own parser, refusal of a password, sslmode kept, bounded defaults.
#include <gtest/gtest.h>

#include "sandock/queue/connection.h"

namespace sandock::queue {
namespace {

// One row of the table below: the address given, whether ParseQueueUri accepts it, a fragment that
// must appear in the conninfo when accepted or in the error when refused, and the display form
// expected of an accepted address.
struct UriCase {
    const char* uri;
    bool accepted;
    const char* conninfoHas;  // a fragment of the libpq conninfo (accepted) or of the error (refused)
    const char* display;      // accepted only
};

// Each case is checked on its own under SCOPED_TRACE. The first address names no connect_timeout,
// so the default '10' must show in the conninfo. The fourth gives 3, so '3' shows instead. A
// password, whether in the user part or as a query option, is refused in favour of a password
// file.
TEST(QueueUri, AcceptsAndRefusesAsLibpqReadsIt) {
    const UriCase cases[] = {
        {"postgresql://sandock@db.example/sandock", true, "connect_timeout='10'",
         "sandock@db.example/sandock"},
        {"postgres://sandock@db.example:5433/queue", true, "port='5433'", "sandock@db.example:5433/queue"},
        {"postgresql://sandock@db/sandock?sslmode=verify-full&sslrootcert=/etc/ca.pem", true,
         "sslmode='verify-full'", "sandock@db/sandock sslmode=verify-full"},
        {"postgresql://sandock@db/sandock?connect_timeout=3", true, "connect_timeout='3'",
         "sandock@db/sandock"},
        {"postgresql://sandock@[::1]:5432/sandock", true, "host='::1'", "sandock@::1:5432/sandock"},
        {"postgresql://sandock:s3cret@db/sandock", false, "password file", nullptr},
        {"postgresql://sandock@db/sandock?password=s3cret", false, "password file", nullptr},
        {"postgresql://sandock@db/sandock?nosuchoption=1", false, "cannot be read", nullptr},
        {"sqlite:///var/lib/sandock/queue.db", false, "not a postgresql:// address", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        std::string error;
        auto target = ParseQueueUri(c.uri, &error);
        // ASSERT_EQ returns from the whole test on the first mismatch, and the parser's error is
        // streamed out for diagnosis.
        ASSERT_EQ(target.has_value(), c.accepted) << error;
        if (c.accepted) {
            EXPECT_NE(target->conninfo.find(c.conninfoHas), std::string::npos) << target->conninfo;
            // Going by the cases, display drops the scheme and IPv6 brackets. Of the query it
            // keeps only sslmode, so sslrootcert and connect_timeout do not show.
            EXPECT_EQ(target->display, c.display);
        } else {
            EXPECT_NE(error.find(c.conninfoHas), std::string::npos) << error;
            // The refusal never repeats the secret.
            EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
        }
    }
}

// Options named in the address replace the defaults rather than being added beside them, so
// neither the default value 10 nor a duplicate key may appear.
TEST(QueueUri, AnOptionTheAddressGivesIsNotRepeatedByTheDefaults) {
    auto target = ParseQueueUri("postgresql://u@h/d?connect_timeout=3&keepalives_idle=60", nullptr);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->conninfo.find("connect_timeout='10'"), std::string::npos);
    EXPECT_EQ(target->conninfo.find("keepalives_idle='10'"), std::string::npos);
    EXPECT_NE(target->conninfo.find("keepalives_idle='60'"), std::string::npos);
}

// With 250 ms and a 1500 ms ceiling the waits go 250, 500, 1000, then 2000 capped to 1500, then
// 1500 again. Reset brings the next wait back to 250.
TEST(QueueBackoff, DoublesUpToItsLimitAndStartsOverAfterReset) {
    Backoff b(std::chrono::milliseconds(250), std::chrono::milliseconds(1500));
    std::vector<long> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(static_cast<long>(b.Next().count()));
    EXPECT_EQ(seen, (std::vector<long>{250, 500, 1000, 1500, 1500}));
    b.Reset();
    EXPECT_EQ(b.Next().count(), 250);
}

}  // namespace
}  // namespace sandock::queue
