/*
 * Checks the worker's command-line handling: the exact usage text, how a force argument is
 * recognised and which profile arguments are accepted against a profile directory. Each test
 * compares function results with literal expectations; only the profile test touches the file
 * system, through a temporary directory.
 */
#include "sandock/worker/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "test_support.h"

namespace sandock::worker {
namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST(Usage, ThirteenLinesExactly) {
    std::string text = UsageText();
    // With the trailing newline required, the empty last element means the text ends in a blank
    // line.
    ASSERT_EQ(text.back(), '\n');
    auto lines = Lines(text);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "sandock-cpr");
    EXPECT_EQ(lines[2], "===========");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Version: 2.1 (Build 77)");
    EXPECT_EQ(lines[5], "");
    // The banner is a box exactly 103 characters wide; the second text line is checked only by its
    // start, length and closing star.
    EXPECT_EQ(lines[6], std::string(103, '*'));
    EXPECT_EQ(lines[7],
              "* sandock-cpr isn't the GUI-client anymore. It is now the commandline-worker for the analysis "
              "itself. *");
    EXPECT_EQ(lines[8].size(), 103u);
    EXPECT_EQ(lines[8].rfind("* For GUI- and configuration-needs please start sandock-gui. ", 0), 0u);
    EXPECT_EQ(lines[8].back(), '*');
    EXPECT_EQ(lines[7].size(), 103u);
    EXPECT_EQ(lines[9], std::string(103, '*'));
    EXPECT_EQ(lines[10], "");
    EXPECT_EQ(lines[11], "Usage: sandock-cpr _profile_ [force]");
    EXPECT_EQ(lines[12], "");
}

TEST(Usage, ForceInAnyCaseAndSurrounding) {
    struct Case {
        const char* arg;
        bool force;
    } cases[] = {{"force", true}, {"FORCE", true}, {"--Force-it", true}, {"xforcex", true},
                 {"", false},     {"forc", false}, {"f orce", false},    {"now", false}};
    for (const auto& c : cases) EXPECT_EQ(IsForceArgument(c.arg), c.force) << c.arg;
}

TEST(Usage, ProfileArgumentMustNameAProfileInTheProfileDirectory) {
    test::TempDir dir("sandock-cli");
    const std::string profiles = dir.path();
    ASSERT_TRUE(test::WriteFile(profiles + "run.pref", "[general]\n"));
    ASSERT_TRUE(test::WriteFile(profiles + "-odd.pref", "[general]\n"));
    struct Case {
        std::string arg, problem;  // part of the problem; "" when it is a profile
    };
    // Only the bare name of an existing file in the profile directory is accepted; any path fails
    // even when it names that same file, while a leading dash is an unknown option unless such a
    // profile exists.
    const Case cases[] = {
        {"run.pref", ""},
        {"-odd.pref", ""},  // an existing profile, whatever its name
        {"missing.pref", "no profile \"missing.pref\" in " + profiles},
        {profiles + "run.pref", "not a path"},
        {"./run.pref", "not a path"},
        {"--verbose", "unknown option \"--verbose\""},
    };
    for (const Case& c : cases) {
        const std::string problem = ProfileArgumentProblem(c.arg, profiles);
        // An empty expectation demands no problem at all; otherwise the expected text need only be
        // part of the problem reported.
        if (c.problem.empty())
            EXPECT_EQ(problem, "") << c.arg;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.arg << ": " << problem;
    }
}

}  // namespace
}  // namespace sandock::worker
