/*
 * Checks the pure rules the worker applies when filing results: which file names belong to the
 * current analysis, how changes to operator files are found, and the timestamped result-folder
 * layout with its preparation. The tests call FilingOf, OperatorFiles, ResultFolder and
 * PrepareResultTree directly with literal names and a temporary directory.
 */
#include "sandock/worker/filing_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sandock/timefmt.h"
#include "sandock/worker/util.h"
#include "test_support.h"

namespace sandock::worker {
namespace {

TEST(Filing, OnlyTheAnalysisOwnNames) {
    const std::string md5 = "a3cca2b2aa1e3b5b3b5aad99a8529074", prefix = md5 + "++00+exe";
    const struct {
        std::string name;
        bool madeByScript;
        Filing filing;
    } cases[] = {
        {prefix + "++procmon.csv", false, Filing::Result},
        {prefix + ".zip", false, Filing::Result},
        {prefix + "++ready.rdy", false, Filing::Result},
        {md5 + "++00+dll++procmon.csv", false, Filing::OtherAnalysis},  // a type that never ran
        {md5 + "++00+exe2++x", false, Filing::OtherAnalysis},           // not the prefix + "++"
        {md5 + "++00+dll.zip", false, Filing::OtherAnalysis},
        {prefix + "x.zip", false, Filing::OtherAnalysis},
        {md5 + "++before.txt", false, Filing::OtherAnalysis},  // the guest's
        {md5 + "++before.txt", true, Filing::Result},          // a Researcher script's
        {md5 + ".txt", true, Filing::Result},
        {md5 + "++00+dll++x", true, Filing::OtherAnalysis},  // never under another analysis's stem
        {md5 + ";2026-12-14 00:00:00;;a;FORGED++sandock.log2", false, Filing::FieldSeparator},
        {prefix + "++a;b", false, Filing::FieldSeparator},
        {prefix + "++forged\nline", false, Filing::ControlCharacters},
    };
    // A script's file may use any name under the bare MD5, but never another analysis's prefix;
    // the forged name is reported as FieldSeparator although it lies outside the prefix, so the
    // separator check decides before ownership does.
    for (const auto& c : cases) EXPECT_EQ(FilingOf(c.name, prefix, c.madeByScript), c.filing) << c.name;
    // With an empty prefix no name belongs to any analysis.
    EXPECT_EQ(FilingOf(prefix + "++x", "", false), Filing::OtherAnalysis);  // no known analysis
}

TEST(OperatorFiles, ChangesAreFound) {
    test::TempDir dir("sandock-operator");
    const std::string d = dir.path();
    for (const char* n : {"tool.exe", "other.exe", "gone.exe", "kind.exe", "same.exe"})
        ASSERT_TRUE(WriteTextFile(d + n, "operator's"));
    OperatorFiles files;
    // Each file's state is recorded as the baseline; a name that does not exist cannot be
    // recorded.
    for (const char* n : {"tool.exe", "other.exe", "gone.exe", "kind.exe", "same.exe"})
        ASSERT_TRUE(files.Record(d, n));
    EXPECT_FALSE(files.Record(d, "missing"));
    EXPECT_TRUE(files.Changed(d).empty());

    ASSERT_TRUE(WriteTextFile(d + "tool.exe", "guest's!!!"));  // same size, other content
    ASSERT_TRUE(WriteTextFile(d + "upload", "operator's"));    // a new file, the same content
    // same.exe is a new file moved over the old one with identical content, and it is not
    // reported, so only content and entry kind count, not the file itself.
    ASSERT_TRUE(MoveFile(d + "upload", d + "same.exe"));       // replaced, content unchanged
    ASSERT_TRUE(RemoveFile(d + "gone.exe"));
    ASSERT_TRUE(RemoveFile(d + "kind.exe"));
    ASSERT_EQ(::symlink((d + "other.exe").c_str(), (d + "kind.exe").c_str()), 0);
    auto changed = files.Changed(d);
    EXPECT_EQ(changed, (std::vector<std::pair<std::string, std::string>>{
                           {"gone.exe", "deleted"},
                           {"kind.exe", "replaced by another kind of entry"},
                           {"tool.exe", "content differs"}}));

    // What a Researcher script changed is recorded anew and counts as the operator's.
    files.Forget("gone.exe");
    // Forgotten names are no longer checked, and Refresh takes the present state of the rest as
    // the new baseline, so tool.exe's rewrite no longer counts.
    files.Forget("kind.exe");
    files.Refresh(d);
    EXPECT_TRUE(files.Changed(d).empty());
}

TEST(ResultFolder, TimestampLayout) {
    // 7 March 2010, 14:05:09 as the system's local seconds.
    int64_t t = 1267970709;
    // FormatTime fills placeholders such as %yyyy and %ii from the local time of `t`.
    ASSERT_EQ(FormatTime("%yyyy/%mm/%dd %hh:%ii:%ss", t), "2010/03/07 14:05:09");
    // With timestamps on, year, month and day become folder levels and the time one folder of six
    // digits; with them off the root itself is used.
    EXPECT_EQ(ResultFolder("/r/", true, t), "/r/2010/03/07/140509/");
    EXPECT_EQ(ResultFolder("/r/", false, t), "/r/");
}

TEST(ResultFolder, PrepareCreatesLevelsAndAnalysisFile) {
    test::TempDir dir("sandock-results");
    const std::string& root = dir.path();
    // Prepares the ready folder and writes _analysis_.txt with the profile name and run
    // description into the dated folder.
    ASSERT_TRUE(PrepareResultTree(root, true, 1267970709, "my.pref", "first run"));
    EXPECT_TRUE(IsDirectory(root + "ready"));
    EXPECT_EQ(test::ReadFile(root + "2010/03/07/140509/_analysis_.txt"),
              "configuration = my.pref\nrundescription = first run\n");

    ASSERT_TRUE(PrepareResultTree(root, false, 0, "my.pref", ""));
    // An empty run description still writes its key, with nothing after the equals sign.
    EXPECT_EQ(FileSize(root + "_analysis_.txt"),
              static_cast<int64_t>(std::string("configuration = my.pref\nrundescription = \n").size()));

    // A results directory that is gone: the caller learns why the description is missing.
    const IoStatus prepared = PrepareResultTree(root + "gone/", false, 0, "my.pref", "");
    EXPECT_FALSE(prepared);
    // The cause names the step that failed along with the system's reason.
    EXPECT_EQ(prepared.cause(), "create: No such file or directory");
}

}  // namespace
}  // namespace sandock::worker
