// The report against what one guest file can make a plug-in print, and against result files a browser
// would run: findings kept per sample and plug-in up to a bound (the rest counted and pointed to), the
// page and the JSON written a piece at a time in the layout of one whole, active content never linked.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "report.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using sandock::report::kKeptFindings;

class ReportLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(root_ / "bin");
        fs::create_directory(root_ / "results");
    }
    void Plugin(const std::string& name, const std::string& body) {
        fs::path p = root_ / "bin" / name;
        ASSERT_TRUE(sandock::test::WriteFile(p.string(), "#!/bin/sh\n" + body));
        fs::permissions(p, fs::perms::owner_all);
    }
    void Result(const std::string& name, const std::string& content = "x\n") {
        ASSERT_TRUE(sandock::test::WriteFile(Dir("results") + name, content));
    }
    std::string Dir(const char* sub) const { return (root_ / sub).string() + "/"; }

    sandock::report::Run Collect() {
        sandock::report::Run run;
        std::string error;
        EXPECT_TRUE(
            sandock::report::CollectRun(Dir("bin"), Dir("results"), "/nonexistent/run.log", &run, &error))
            << error;
        return run;
    }

    sandock::test::TempDir tmp_{"report-limits"};
    const fs::path root_ = tmp_.fsPath();
};

const std::string kBig = "0123456789abcdef0123456789abcdef++00+exe";
const std::string kSmall = "fedcba9876543210fedcba9876543210++00+exe";

TEST_F(ReportLimitsTest, FindingsBeyondTheBoundAreCountedAndPointedTo) {
    const std::size_t printed = kKeptFindings + 1234;
    // One plug-in prints a flood of distinct lines on one file, another a few lines.
    Plugin("flood.psp", "case \"$1\" in *procmon.csv) seq -f 'i;write %g' " + std::to_string(printed) +
                            "; echo 'a;one serious';; esac\n");
    Plugin("fewpsp.bat", "case \"$1\" in *procmon.csv) echo 'w;few';; esac\n");
    for (const auto& p : {kBig, kSmall}) Result(p + "++sandock.log2", "log\n");
    Result(kBig + "++procmon.csv");

    sandock::report::Run run = Collect();
    ASSERT_EQ(run.samples.size(), 2u);
    const auto& s = run.samples[0];
    ASSERT_EQ(s.prefix, kBig);
    EXPECT_EQ(s.findings.size(), kKeptFindings + 1);  // the bound for flood.psp, all of few.psp
    EXPECT_EQ(s.findings.back().line, "w;few");
    using Omitted = std::vector<std::pair<std::string, int64_t>>;
    EXPECT_EQ(s.omitted, (Omitted{{"flood.psp", static_cast<int64_t>(printed + 1 - kKeptFindings)}}));
    // The sample's level and the counts see every line, kept or not.
    EXPECT_EQ(s.highest, sandock::report::Level::kSerious);
    auto c = sandock::report::CountFindings(run);
    EXPECT_EQ(c.information, static_cast<int>(printed));
    EXPECT_EQ(c.serious, 1);

    auto doc = nlohmann::ordered_json::parse(sandock::report::RenderJson(run));
    const auto& j = doc["samples"][0];
    EXPECT_EQ(j["findings"].size(), kKeptFindings + 1);
    EXPECT_EQ(j["findings_omitted"]["flood.psp"], printed + 1 - kKeptFindings);
    const std::string command = "postsandock '" + Dir("results") + "' '0123456789abcdef0123456789abcdef'";
    EXPECT_EQ(j["findings_full_list"], command);
    EXPECT_FALSE(doc["samples"][1].contains("findings_omitted"));
    EXPECT_EQ(doc["counts"]["information"], printed);

    std::string page = sandock::report::RenderHtml(run, "");
    EXPECT_NE(page.find(std::to_string(printed + 1 - kKeptFindings) + " more findings of flood.psp"),
              std::string::npos);
    EXPECT_NE(page.find(sandock::report::HtmlEscape(command)), std::string::npos);
}

// Written a sample at a time, the JSON is laid out exactly as one dump of the whole document.
TEST_F(ReportLimitsTest, JsonInPiecesHasTheLayoutOfOneDump) {
    Plugin("t.psp",
           "case \"$1\" in *procmon.csv) printf 'a;x \"q\" \\303\\244\\nw;y\\n\\377bad\\n';; esac\n");
    for (const auto& p : {kBig, kSmall}) {
        Result(p + "++sandock.log2", "log\n");
        Result(p + "++procmon.csv");
    }
    for (std::size_t samples : {2u, 0u}) {
        sandock::report::Run run = Collect();
        run.samples.resize(samples);
        std::string pieces;
        std::size_t writes = 0;
        ASSERT_TRUE(sandock::report::RenderJson(run, [&](std::string_view piece) {
            pieces += piece;
            ++writes;
            return true;
        }));
        auto whole = nlohmann::ordered_json::parse(pieces);
        EXPECT_EQ(pieces, whole.dump(2) + "\n");
        EXPECT_EQ(writes, samples == 0 ? 1 : samples + 2);
        // A writer that fails stops the rendering with false.
        EXPECT_FALSE(sandock::report::RenderJson(run, [](std::string_view) { return false; }));
        EXPECT_FALSE(sandock::report::RenderHtml(run, "", [](std::string_view) { return false; }));
    }
}

TEST(ReportActiveContent, ByExtension) {
    struct Case {
        const char* name;
        bool active;
    };
    const Case cases[] = {
        {"x++page.html", true},     {"x++page.HTM", true},        {"x++a.shtml", true},
        {"x++a.xhtml", true},       {"x++x.svg", true},           {"x++x.svgz", true},
        {"x++d.xml", true},         {"x++s.xsl", true},           {"x++w.mht", true},
        {"x++w.mhtml", true},       {"x++a.hta", true},           {"x++procmon.csv", false},
        {"x++sandock.log2", false}, {"x++screenshot.png", false}, {"x++a.html.txt", false},
        {"x++html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sandock::report::IsActiveContentName(c.name), c.active) << c.name;
}

// A guest's page or SVG is named with the reason, never linked; plain files stay links.
TEST_F(ReportLimitsTest, ActiveContentIsNotLinked) {
    Result(kBig + "++sandock.log2", "log\n");
    Result(kBig + "++page.html", "<script>fetch('http://127.0.0.1:9/')</script>");
    Result(kBig + "++x.svg", "<svg onload=\"alert(1)\"/>");
    Result(kBig + "++notes.txt");
    sandock::report::Run run = Collect();
    std::string page = sandock::report::RenderHtml(run, "../r/");
    EXPECT_EQ(page.find("href=\"../r/" + kBig + "++page.html"), std::string::npos);
    EXPECT_EQ(page.find("href=\"../r/" + kBig + "++x.svg"), std::string::npos);
    EXPECT_NE(page.find("href=\"../r/" + kBig + "++notes.txt"), std::string::npos);
    EXPECT_NE(page.find("page.html <small>"), std::string::npos);
    EXPECT_NE(page.find("not linked: a browser would run what it holds"), std::string::npos);
}

}  // namespace
