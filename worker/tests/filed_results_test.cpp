// What a worker files and sends: exactly the analysis's own files, and never "none" for a folder that
// cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "sandock/exchange.h"
#include "sandock/runlog.h"
#include "sandock/worker/instance.h"
#include "sandock/worker/pass_settings.h"
#include "sandock/worker/queue_transfer.h"
#include "sandock/worker/result_filing.h"
#include "sandock/worker/worker_log.h"
#include "test_support.h"

namespace sandock::worker {
namespace {

TEST(FiledResults, TheAnalysisOwnFilesAndMarkersOrAFailure) {
    test::TempDir results("sandock-results");
    const std::string ready = results.path() + "ready/";
    const std::string prefix = exchange::ResultPrefix("0123456789abcdef0123456789abcdef", "00", "exe");
    const std::string other = exchange::ResultPrefix("fedcba9876543210fedcba9876543210", "00", "exe");
    ASSERT_TRUE(::mkdir(ready.c_str(), 0755) == 0);
    for (const std::string& name :
         {prefix + "++procmon.csv", prefix + ".zip", other + "++procmon.csv", prefix + "-not-a-separator"})
        ASSERT_TRUE(test::WriteFile(results.path() + name, "x"));
    ASSERT_TRUE(::mkdir((results.path() + prefix + "++a-folder").c_str(), 0755) == 0);
    for (const std::string& marker : {exchange::StartMarkerName(prefix), exchange::ReadyMarkerName(prefix)})
        ASSERT_TRUE(test::WriteFile(ready + marker, "x"));

    IoResult<std::vector<ResultFile>> filed = FiledResults(results.path(), ready, prefix);
    ASSERT_TRUE(filed) << filed.cause();
    std::vector<std::string> names;
    for (const ResultFile& file : *filed) names.push_back(file.name);
    // The markers come last, the ready marker the very last.
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[3], exchange::ReadyMarkerName(prefix));
    EXPECT_EQ(names[2], exchange::StartMarkerName(prefix));
    std::sort(names.begin(), names.begin() + 2);
    EXPECT_EQ(names[0], prefix + "++procmon.csv");
    EXPECT_EQ(names[1], prefix + ".zip");

    IoResult<std::vector<ResultFile>> missing = FiledResults(results.path() + "gone/", ready, prefix);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.cause().find("No such file"), std::string::npos) << missing.cause();
}

// The worker's own filing from the FTP-path: a path that cannot be read is not "nothing to file", so the
// ready marker is not handed over for results left behind.
TEST(FileResults, AnFtpPathThatCannotBeReadIsAFailureWithItsLine) {
    test::TempDir dir("sandock-profile");
    const std::string profile = dir.path() + "p.pref";
    ASSERT_TRUE(test::WriteFile(dir.path() + "plain-file", "x"));
    WorkerLog log(profile);
    PassSettings settings;
    settings.ftpPath = dir.path() + "plain-file/";
    settings.resultsDirectory = dir.path();
    InstancePort port;
    ResultFiling filing(log, settings, "p.pref", port);
    EXPECT_FALSE(filing.FileResults("0123456789abcdef0123456789abcdef",
                                    exchange::ResultPrefix("0123456789abcdef0123456789abcdef", "00", "exe"),
                                    ""));
    const std::string lines = test::ReadFile(RunLogPath(profile));
    EXPECT_NE(lines.find("Results could not be filed, the FTP-path cannot be read"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("plain-file/"), std::string::npos) << lines;
}

}  // namespace
}  // namespace sandock::worker
