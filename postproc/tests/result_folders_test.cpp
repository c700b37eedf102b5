// Pointed at results_directory instead of a run's timestamp folder, postsandock and sandock-report say
// where the results are.
#include "sandock/postproc/result_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sandock/process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The tree mixes three well-formed run folders with ready/, quarantine/, a leaf that is not a time
// and a one-digit month. Only the three qualify, listed oldest first, each ending in "/".
TEST(ResultFolders, TheNewestRunFoldersAreNamed) {
    sandock::test::TempDir dir("result-folders");
    const std::string results = dir.path();
    for (const char* sub : {"2026/12/13/101010", "2026/12/14/031500", "2025/01/02/000000", "ready",
                            "quarantine", "2026/12/14/notatime", "2026/1/14/031500"})
        fs::create_directories(results + sub);
    const auto folders = sandock::postproc::RunFoldersBelow(results);
    EXPECT_EQ(folders,
              (std::vector<std::string>{results + "2025/01/02/000000/", results + "2026/12/13/101010/",
                                        results + "2026/12/14/031500/"}));
    // With a limit of 2, the message still counts all 3 runs but names only the two newest, newest
    // first, each indented by two spaces.
    EXPECT_EQ(sandock::postproc::WhereResultsLie(results, folders, 2),
              (std::vector<std::string>{
                  "No results in " + results +
                      " itself: it holds the timestamp folders of 3 run(s); give one of "
                      "them, the newest:",
                  "  " + results + "2026/12/14/031500/", "  " + results + "2026/12/13/101010/"}));
    // An empty folder list produces no lines, so a caller says nothing extra.
    EXPECT_TRUE(sandock::postproc::WhereResultsLie(results, {}).empty());
}

TEST(ResultFolders, PostsandockOnTheParentSaysWhereTheResultsAre) {
    sandock::test::TempDir dir("result-folders-run");
    const std::string bin = dir.path() + "bin/", results = dir.path() + "results/";
    fs::create_directories(bin);
    fs::copy_file(POSTSANDOCK_EXE, bin + "postsandock");
    ASSERT_TRUE(sandock::test::WriteFile(bin + "x.psp", "#!/bin/sh\necho 'i;seen'\n"));
    fs::permissions(bin + "x.psp", fs::perms::owner_all);
    fs::create_directories(results + "2026/12/14/031500");
    ASSERT_TRUE(sandock::test::WriteFile(
        results + "2026/12/14/031500/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa++00+exe++sandock.log2", "log\r\n"));

    const std::string err = dir.path() + "err.txt", out = dir.path() + "out.txt";
    // The shell sends stdout and stderr to separate files so both streams can be compared whole;
    // "$0" is the copied runner and "$1" the folder given.
    ASSERT_TRUE(sandock::RunAndWait(
        {"/bin/sh", "-c", "\"$0\" \"$1\" >'" + out + "' 2>'" + err + "'", bin + "postsandock", results}));
    // Given the parent, postsandock still prints both header lines, with RESULTFILE empty, while
    // the hint goes to stderr with every line prefixed "postsandock: ".
    EXPECT_EQ(sandock::test::ReadFile(out), "# RESULTSPATH = " + results + "\n# RESULTFILE = \n");
    EXPECT_EQ(sandock::test::ReadFile(err),
              "postsandock: No results in " + results +
                  " itself: it holds the timestamp folders of 1 run(s); give one of them, the newest:\n"
                  "postsandock:   " +
                  results + "2026/12/14/031500/\n");

    // Given the run's folder, the same runner reports it and says nothing more.
    ASSERT_TRUE(sandock::RunAndWait({"/bin/sh", "-c", "\"$0\" \"$1\" >'" + out + "' 2>'" + err + "'",
                                     bin + "postsandock", results + "2026/12/14/031500/"}));
    // The script's "i;seen" appears after a ";" in the report, showing the .psp ran for the run
    // folder.
    EXPECT_NE(sandock::test::ReadFile(out).find(";i;seen"), std::string::npos);
    EXPECT_EQ(sandock::test::ReadFile(err), "");
}

}  // namespace
