// A central results tree gathered by sandock-collect: the report names the host of each analysis and the
// files that stayed on it, escaped like every other text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "report.h"
#include "test_support.h"

namespace {

TEST(ReportHosts, TheHostAndWhatStayedOnItAreShown) {
    sandock::test::TempDir results("report-hosts"), plugins("report-plugins");
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    const std::string prefix = md5 + "++00+exe";
    ASSERT_TRUE(sandock::test::WriteFile(results.path() + prefix + "++sandock.log2", "agent log"));
    ASSERT_EQ(::mkdir((results.path() + "hosts").c_str(), 0755), 0);
    ASSERT_TRUE(
        sandock::test::WriteFile(results.path() + "hosts/" + md5 + "+exe.txt",
                                 "host = <b>lab-2</b>\nowner = lab-2:77:default.pref\nelsewhere = " + prefix +
                                     "++procmon.pml lab-2:/srv/results/" + prefix + "++procmon.pml\n"));
    sandock::report::Run run;
    std::string error;
    ASSERT_TRUE(sandock::report::CollectRun(plugins.path(), results.path(), "", &run, &error)) << error;
    ASSERT_EQ(run.samples.size(), 1u);
    EXPECT_EQ(run.samples[0].host, "<b>lab-2</b>");
    ASSERT_EQ(run.samples[0].elsewhere.size(), 1u);
    std::string html = sandock::report::RenderHtml(run, "");
    EXPECT_NE(html.find("&lt;b&gt;lab-2&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<b>lab-2"), std::string::npos);
    EXPECT_NE(html.find("lab-2:/srv/results/" + prefix + "++procmon.pml"), std::string::npos);
    auto json = nlohmann::json::parse(sandock::report::RenderJson(run));
    EXPECT_EQ(json["samples"][0]["host"], "<b>lab-2</b>");
    EXPECT_EQ(json["samples"][0]["elsewhere"].size(), 1u);

    // A folder a single worker filed has no hosts folder: no host is named.
    sandock::test::TempDir plain("report-plain");
    ASSERT_TRUE(sandock::test::WriteFile(plain.path() + prefix + "++sandock.log2", "agent log"));
    sandock::report::Run single;
    ASSERT_TRUE(sandock::report::CollectRun(plugins.path(), plain.path(), "", &single, &error)) << error;
    ASSERT_EQ(single.samples.size(), 1u);
    EXPECT_TRUE(single.samples[0].host.empty());
    EXPECT_TRUE(nlohmann::json::parse(sandock::report::RenderJson(single))["samples"][0]["host"].is_null());
}

}  // namespace
