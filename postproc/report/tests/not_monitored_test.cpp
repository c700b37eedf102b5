// A sample whose monitoring results did not arrive is "Not monitored", never "No findings": from the
// worker's run log (only for analyses that filed into the reported folder) and from the agent's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "report.h"
#include "test_support.h"

namespace {

using sandock::test::WriteFile;

// There are three samples: A is marked by the run log, B by its agent log, and C only by a pass
// that filed into another folder.
constexpr const char* kMd5A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kMd5B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kMd5C = "cccccccccccccccccccccccccccccccc";

// Gives a message the shape of a worker run-log line, so the run-log reader must find its keys
// after the line's time prefix.
std::string LogLine(const std::string& message) {
    return "2026/12/14 - 03:00:00 | " + message + "\n";
}

// Builds one analysis as the worker logs it, in this order: path, md5, file type, sample type, the
// folder of this pass, then one line per result the guest did not send. The path is made from the
// md5's first three characters.
std::string Analysis(const std::string& md5, const std::string& folder,
                     const std::vector<std::string>& missing) {
    std::string text = LogLine("Analysing:   /s/" + md5.substr(0, 3) + ".bin") +
                       LogLine("MD5:         " + md5) + LogLine("File-Tool:   data") +
                       LogLine("Sample-Type: exe") + LogLine("Results of this pass: " + folder) +
                       LogLine("    Starting VM");
    for (const auto& name : missing)
        text += LogLine("    Result missing, the Proband did not send it: " + name);
    return text;
}

TEST(NotMonitored, MissingResultsMarkTheSampleInsteadOfNoFindings) {
    sandock::test::TempDir dir("report-unmonitored");
    const std::string results = dir.path() + "results/", other = dir.path() + "other/";
    std::filesystem::create_directories(results);
    std::filesystem::create_directories(other);
    ASSERT_TRUE(
        WriteFile(results + std::string(kMd5A) + "++00+exe++sandock.log2", "Received sandock.pref\r\n"));
    ASSERT_TRUE(WriteFile(results + std::string(kMd5B) + "++00+exe++sandock.log2",
                          "Start\r\nWARNING: Result file windump.pcap is missing!\r\n"));
    ASSERT_TRUE(WriteFile(results + std::string(kMd5C) + "++00+exe++sandock.log2", "fine\r\n"));
    ASSERT_TRUE(WriteFile(results + std::string(kMd5C) + "++00+exe++procmon.csv", "x\n"));
    // The same sample C was unmonitored once in another folder's pass: that says nothing about this one.
    const std::string runLog = dir.path() + "p.pref.log";
    // C appears twice. The entry filed into another folder lists procmon.csv as missing, and the
    // one for the reported folder lists nothing.
    ASSERT_TRUE(WriteFile(runLog, Analysis(kMd5A, results, {"procmon.pml", "procmon.csv"}) +
                                      Analysis(kMd5C, other, {"procmon.csv"}) +
                                      Analysis(kMd5C, results, {})));

    sandock::report::Run run;
    std::string error;
    // The plug-in folder is never created, so collection runs with no plug-ins and every sample
    // ends without findings.
    ASSERT_TRUE(sandock::report::CollectRun(dir.path() + "no-plugins/", results, runLog, &run, &error))
        << error;
    std::map<std::string, std::vector<std::string>> missing;
    for (const auto& s : run.samples) missing[s.md5] = s.missingResults;
    // A's names come back sorted, not in the logged order. C stays empty because only the entry
    // for this folder counts.
    EXPECT_EQ(missing[kMd5A], (std::vector<std::string>{"procmon.csv", "procmon.pml"}));
    EXPECT_EQ(missing[kMd5B], (std::vector<std::string>{"windump.pcap"}));
    EXPECT_TRUE(missing[kMd5C].empty());

    const std::string html = sandock::report::RenderHtml(run, "");
    EXPECT_NE(html.find(">Not monitored</span><code class=\"md5\">" + std::string(kMd5A)), std::string::npos);
    EXPECT_NE(html.find("the guest sent no procmon.csv, procmon.pml"), std::string::npos);
    EXPECT_NE(html.find(">No findings</span><code class=\"md5\">" + std::string(kMd5C)), std::string::npos);
    const std::string json = sandock::report::RenderJson(run);
    // In the JSON, a sample with missing results lists them under not_monitored at the document's
    // two-space indentation. C, with none, has null there.
    EXPECT_NE(json.find("\"not_monitored\": [\n        \"windump.pcap\"\n      ]"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"not_monitored\": null"), std::string::npos);
}

TEST(NotMonitored, AgentLogWarnings) {
    // Lines may end in CRLF or LF, and a name may hold a space. A last line cut off before " is
    // missing!" yields no name.
    EXPECT_EQ(sandock::report::MissingInAgentLog("a\r\nWARNING: Result file procmon.csv is missing!\r\n"
                                                 "WARNING: Result file x y.txt is missing!\n"
                                                 "WARNING: Result file cut"),
              (std::vector<std::string>{"procmon.csv", "x y.txt"}));
    EXPECT_TRUE(sandock::report::MissingInAgentLog("").empty());
}

}  // namespace
