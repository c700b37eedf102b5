/*
 * Tests RunProfileCheck, which runs a fixed order of checks over a profile's inputs. The result
 * gets the label of the last failing check and marks that check's control. Each fixture test
 * starts from Valid(), an input that passes every check, and breaks one field at a time. The
 * directories, a tool file and a stub VBoxManage on PATH live in a fresh temporary directory.
 * FindFileToken, the regex compile helper, the reset list and the colours are tested on their own.
 */
#include "sandock/gui/profile_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "test_support.h"

using namespace sandock::gui;
namespace fs = std::filesystem;

namespace {

class ProfileCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ftp_ = root_ + "/ftp/";
        results_ = root_ + "/results/";
        fs::create_directories(ftp_);
        fs::create_directories(results_);
        std::ofstream(ftp_ + "procmon.exe") << "x";
        fs::create_directories(ftp_ + "tools");
        // The VM tool the commands name, found in PATH like an installed one.
        fs::create_directories(root_ + "/bin");
        // A stub client is enough, since the check only needs the command's program to be found in
        // PATH.
        std::ofstream(root_ + "/bin/VBoxManage") << "#!/bin/sh\n";
        // owner_all includes the execute bit, which a program lookup in PATH needs.
        fs::permissions(root_ + "/bin/VBoxManage", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The stub's directory goes first in PATH, and the setting is held for the fixture's
        // lifetime.
        path_.emplace("PATH", root_ + "/bin:" + (path ? path : "/usr/bin:/bin"));
    }

    // Every field passes. The tools text names the file and the subdirectory made in SetUp, with
    // blanks around them. "procmon.pml" appears in the BEFORE action and "log.txt" in the AFTER
    // one. Each command names VBoxManage.
    CheckInput Valid() const {
        CheckInput in;
        sandock::SampleTypeSection exe;
        exe.name = "exe";
        exe.section = "type-exe";
        exe.regexEqu = "for MS Windows$";
        exe.regexNot = "";
        in.types = {exe};
        in.toolsText = "procmon.exe\n  tools ";
        in.resultsText = "[procmon.pml]\nlog.txt";
        in.beforeSampleText = "start procmon.exe /quiet /backingfile procmon.pml";
        in.afterSampleText = "dir > log.txt";
        in.ftpPath = ftp_;
        in.resultsDirectory = results_;
        in.sampleName = "abcd";
        in.vmInstance = "0b5e8a7c";
        in.startCommand = "VBoxManage startvm %vmid%";
        in.stopCommand = "VBoxManage controlvm %vmid% poweroff";
        in.revertCommand = "VBoxManage snapshot %vmid% restorecurrent";
        return in;
    }

    sandock::test::TempDir tmp_{"sandock-check"};
    // root_ is declared after tmp_, so tmp_ is constructed first and root_ can read its path.
    const std::string root_ = tmp_.fsPath().string();
    std::string ftp_, results_;
    std::optional<sandock::test::ScopedEnv> path_;
};

}  // namespace

TEST_F(ProfileCheckTest, AllValidIsOkAndLeavesNoProbeFile) {
    CheckResult r = RunProfileCheck(Valid());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.label, "OK");
    EXPECT_FALSE(r.marked.has_value());
    // The write probes leave no "test.sandock" behind in either directory.
    EXPECT_FALSE(fs::exists(ftp_ + "test.sandock"));
    EXPECT_FALSE(fs::exists(results_ + "test.sandock"));
}

TEST_F(ProfileCheckTest, MissingFtpDirectoryReportsTheLaterWriteProbeUnlessALaterTestFails) {
    CheckInput in = Valid();
    // Emptying the tools lets that test be skipped, since its lookup would also fail in the
    // missing directory.
    in.toolsText = "";
    in.ftpPath = root_ + "/missing/";
    CheckResult r = RunProfileCheck(in);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.label, "Error: Cannot write to directory '" + root_ + "/missing/'!");
    EXPECT_EQ(r.marked, ControlId::GenFtpLabel);

    // The name check comes later in the order than the write probe, so its error replaces the
    // probe's.
    in.sampleName = "  ";
    r = RunProfileCheck(in);
    EXPECT_EQ(r.label, "Error: No name entered!");
    EXPECT_EQ(r.marked, ControlId::GenSampleNameLabel);
}

TEST_F(ProfileCheckTest, LastFailingTestOfTheOrderWins) {
    struct Case {
        // The lambdas capture nothing, so each one converts to this plain function pointer.
        void (*breakIt)(CheckInput&);
        std::string label;
        ControlId marked;
    };
    const Case cases[] = {
        {[](CheckInput& i) { i.vmInstance = " "; }, "Error: No VM chosen!", ControlId::GenVmInstanceLabel},
        {[](CheckInput& i) { i.startCommand = ""; }, "Error: No command for starting the VM!",
         ControlId::GenStartCmdLabel},
        {[](CheckInput& i) { i.stopCommand = "\t"; }, "Error: No command for stopping the VM!",
         ControlId::GenStopCmdLabel},
        {[](CheckInput& i) { i.revertCommand = ""; }, "Error: No command for reverting the VM!",
         ControlId::GenRevertCmdLabel},
        {[](CheckInput& i) {
             // The start command, the revert command and the sample name are broken together. The
             // revert error wins, so that check comes last of the three.
             i.startCommand = "";
             i.revertCommand = "";
             i.sampleName = "";
         },
         "Error: No command for reverting the VM!", ControlId::GenRevertCmdLabel},
    };
    for (const Case& c : cases) {
        CheckInput in = Valid();
        c.breakIt(in);
        CheckResult r = RunProfileCheck(in);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.label, c.label);
        EXPECT_EQ(r.marked, c.marked);
    }
}

TEST_F(ProfileCheckTest, DirectoriesWithoutTheirFinalSlashAreTestedInside) {
    CheckInput in = Valid();
    in.ftpPath = root_ + "/ftp";
    in.resultsDirectory = root_ + "/results";
    EXPECT_TRUE(RunProfileCheck(in).ok);
    // Without the final slash the probe is still written inside each directory, never beside it,
    // as "ftptest.sandock" in root_ would be.
    EXPECT_FALSE(fs::exists(root_ + "/ftptest.sandock"));
    EXPECT_FALSE(fs::exists(root_ + "/resultstest.sandock"));

    in.toolsText = "windump.exe";
    // The error shows the FTP path with its final slash added.
    EXPECT_EQ(RunProfileCheck(in).label, "Error: File 'windump.exe' not found in directory '" + ftp_ + "'!");
}

TEST_F(ProfileCheckTest, VmCommandsAreCheckedForTheirProgramAndTheQuotingOfTheName) {
    struct Case {
        std::string vmid, start, stop, revert;
        std::string label;  // "OK" or the error
        ControlId marked;
    };
    // Each case sets the VM instance and all three commands together. The first word of a command
    // is its program and is looked up in PATH, and an absolute path that does not exist is
    // reported the same way. A VM name with a blank needs "%vmid%" quoted in every command, so the
    // unquoted stop command fails.
    const Case cases[] = {
        {"0b5e8a7c", "VBoxManage startvm %vmid%", "VBoxManage controlvm %vmid% poweroff",
         "VBoxManage snapshot %vmid% restorecurrent", "OK", ControlId::None},
        {"0b5e8a7c", "vboxmanage-missing startvm %vmid%", "VBoxManage controlvm %vmid% poweroff",
         "VBoxManage snapshot %vmid% restorecurrent",
         "Error: Program 'vboxmanage-missing' of the command for starting the VM not found in PATH!",
         ControlId::GenStartCmdLabel},
        {"0b5e8a7c", "VBoxManage startvm %vmid%", "VBoxManage controlvm %vmid% poweroff",
         "/nonexistent/tool snapshot %vmid%",
         "Error: Program '/nonexistent/tool' of the command for reverting the VM not found in PATH!",
         ControlId::GenRevertCmdLabel},
        {"Win 10 Proband", "VBoxManage startvm \"%vmid%\"", "VBoxManage controlvm %vmid% poweroff",
         "VBoxManage snapshot \"%vmid%\" restorecurrent",
         "Error: The VM's name holds a blank: write \"%vmid%\" in double quotes in the command for stopping "
         "the VM!",
         ControlId::GenStopCmdLabel},
        {"Win 10 Proband", "VBoxManage startvm \"%vmid%\"", "VBoxManage controlvm \"%vmid%\" poweroff",
         "VBoxManage snapshot \"%vmid%\" restorecurrent", "OK", ControlId::None},
    };
    for (const Case& c : cases) {
        CheckInput in = Valid();
        in.vmInstance = c.vmid;
        in.startCommand = c.start;
        in.stopCommand = c.stop;
        in.revertCommand = c.revert;
        CheckResult r = RunProfileCheck(in);
        EXPECT_EQ(r.label, c.label) << c.start << " / " << c.stop << " / " << c.revert;
        // value_or(None) lets the passing cases, which mark nothing, compare with None.
        EXPECT_EQ(r.marked.value_or(ControlId::None), c.marked) << c.label;
    }
}

TEST_F(ProfileCheckTest, ToolsAreLookedUpInTheTrimmedFtpDirectory) {
    CheckInput in = Valid();
    in.toolsText = "procmon.exe\n\ntools";
    // The blank line between the two names becomes an empty file name, which is not found. Only
    // text that is blank as a whole skips the test.
    CheckResult r = RunProfileCheck(in);
    EXPECT_EQ(r.label, "Error: File '' not found in directory '" + ftp_ + "'!");
    EXPECT_EQ(r.marked, ControlId::ProToolsLabel);

    in.toolsText = "windump.exe\nprocmon.exe";
    r = RunProfileCheck(in);
    EXPECT_EQ(r.label, "Error: File 'windump.exe' not found in directory '" + ftp_ + "'!");

    in.toolsText = "   \n ";  // blank text: the test is skipped
    EXPECT_TRUE(RunProfileCheck(in).ok);
}

TEST_F(ProfileCheckTest, ResultsMustBeNamedAsWholeTokensInTheSampleActions) {
    CheckInput in = Valid();
    // "procmon.pm" is no whole token of the actions, because "procmon.pml" goes on with "l".
    in.resultsText = "[procmon.pm]";
    CheckResult r = RunProfileCheck(in);
    EXPECT_EQ(r.label, "Error: File 'procmon.pm' not found in actions!");
    EXPECT_EQ(r.marked, ControlId::ProResultsLabel);

    in.resultsText = " [ log.txt ] ";  // brackets and outer blanks go; found in the AFTER actions
    EXPECT_TRUE(RunProfileCheck(in).ok);
}

TEST_F(ProfileCheckTest, RegexCompileErrorsCarryTheLibraryText) {
    CheckInput in = Valid();
    in.types[0].regexNot = "(";
    std::optional<std::string> lib = RegexCompileError("(");
    ASSERT_TRUE(lib.has_value());
    EXPECT_FALSE(lib->empty());
    CheckResult r = RunProfileCheck(in);
    // The label carries the text that RegexCompileError gets from the regex library for the same
    // pattern, and TypSelectFrame is marked.
    EXPECT_EQ(r.label, "Error: Sample-Type exe : RegexNot-Error, " + *lib + "!");
    EXPECT_EQ(r.marked, ControlId::TypSelectFrame);

    in.types[0].regexNot = "";
    in.types[0].regexEqu = "[a-";
    r = RunProfileCheck(in);
    // rfind with position 0 finds the text only at the start, so this is a prefix test.
    EXPECT_EQ(r.label.rfind("Error: Sample-Type exe : RegexEqu-Error, ", 0), 0u) << r.label;
    // An empty pattern and escaped parentheses both compile.
    EXPECT_FALSE(RegexCompileError("").has_value());
    EXPECT_FALSE(RegexCompileError("\\(DLL\\)").has_value());
}

TEST_F(ProfileCheckTest, FtpPathWithLeadingBlankFailsButShowsTheTrimmedPath) {
    CheckInput in = Valid();
    in.toolsText = "";
    // The leading blank makes the directory fail the write probe, while the label shows the path
    // without it.
    in.ftpPath = " " + ftp_;
    CheckResult r = RunProfileCheck(in);
    EXPECT_EQ(r.label, "Error: Cannot write to directory '" + ftp_ + "'!");
    EXPECT_EQ(r.marked, ControlId::GenFtpLabel);
}

TEST_F(ProfileCheckTest, ResultsDirectoryGetsTheSameTwoTests) {
    CheckInput in = Valid();
    in.resultsDirectory = root_ + "/nothere/";
    CheckResult r = RunProfileCheck(in);
    EXPECT_EQ(r.label, "Error: Cannot write to directory '" + root_ + "/nothere/'!");
    EXPECT_EQ(r.marked, ControlId::GenResultsLabel);
}

TEST_F(ProfileCheckTest, WriteProbeNeverFollowsOrDeletesAPlantedFile) {
    // The guest can write into the exchange directory: a link named like the probe must not make the
    // check truncate or delete its target.
    std::string target = root_ + "/precious.txt";
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, ftp_ + "test.sandock");
    // The probe succeeds with the link in place, and the link and its target's content stay as
    // they were.
    EXPECT_TRUE(ProbeWritable(ftp_));
    EXPECT_TRUE(fs::is_symlink(ftp_ + "test.sandock"));
    std::ifstream in(target);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST_F(ProfileCheckTest, ReadOnlyDirectoryFailsTheProbe) {
    // Permission bits do not stop root from writing, so the probe could not fail under root.
    if (geteuid() == 0) GTEST_SKIP() << "root can write everywhere";
    fs::permissions(results_, fs::perms::owner_read | fs::perms::owner_exec);
    CheckResult r = RunProfileCheck(Valid());
    EXPECT_EQ(r.label, "Error: Cannot write to directory '" + results_ + "'!");
    // Restores write access before the test ends.
    fs::permissions(results_, fs::perms::owner_all);
}

TEST(FindFileToken, Boundaries) {
    struct Case {
        const char* text;
        const char* word;
        size_t start;
        size_t expect;
    };
    // Positions are counted from 1, the start position too, and 0 means no hit. A hit counts only
    // where the characters on both sides are boundaries. The text's ends, blanks, parentheses and
    // double quotes are boundaries, while letters, "#" and "-" are token characters. In "log.txt
    // log.txt" from 2, the hit at 1 is passed over and 9 is found.
    const Case cases[] = {
        {"procmon.pml", "procmon.pml", 1, 1},       // whole text
        {"x procmon.pml", "procmon.pml", 1, 3},     // after a blank, at the end
        {"x procmon.pml", "procmon.pm", 1, 0},      // "l" is a token character
        {"x aprocmon.pml b", "procmon.pml", 1, 0},  // "a" before it
        {"x #log.txt", "log.txt", 1, 0},            // "#" is a token character
        {"(log.txt)", "log.txt", 1, 2},             // parentheses are boundaries
        {"log.txt-old log.txt", "log.txt", 1, 13},  // first hit fails on "-", the second counts
        {"log.txt log.txt", "log.txt", 2, 9},       // search from the start position on
        {"a\"log.txt\"", "log.txt", 1, 3},
        {"", "log.txt", 1, 0},
        {"log.txt", "", 1, 0},         // an empty word is never a token
        {"log.txt", "log.txt", 9, 0},  // start beyond the text
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindFileToken(c.text, c.word, c.start), c.expect) << c.text << " / " << c.word;
}

TEST(CheckColours, ResetListAndColours) {
    const auto& reset = CheckResetControls();
    // The reset list has 25 controls and must include those from both windows and all tabs named
    // here.
    EXPECT_EQ(reset.size(), 25u);
    for (ControlId c : {ControlId::TypSelectFrame, ControlId::TypMatch, ControlId::TypScript,
                        ControlId::MainActual, ControlId::CfgCheckResult, ControlId::ResEveryLabel})
        EXPECT_NE(std::find(reset.begin(), reset.end(), c), reset.end());
    Rgb red = ColourOf(TextColour::Red), green = ColourOf(TextColour::Green);
    // Red is full red with no green, and green is full green with no red.
    EXPECT_EQ(red.r, 255);
    EXPECT_EQ(red.g, 0);
    EXPECT_EQ(green.g, 255);
    EXPECT_EQ(green.r, 0);
}

// killall ends every VirtualBox process of the host: with another worker running it would end that
// worker's VM in mid-analysis.
TEST_F(ProfileCheckTest, KillWorkaroundBesideAnotherWorkerIsRefused) {
    struct Case {
        bool killAll, otherWorker, ok;
    } cases[] = {{false, false, true}, {true, false, true}, {false, true, true}, {true, true, false}};
    for (const Case& c : cases) {
        CheckInput in = Valid();
        in.killAllOn = c.killAll;
        in.otherWorkerRuns = c.otherWorker;
        CheckResult r = RunProfileCheck(in);
        EXPECT_EQ(r.ok, c.ok) << c.killAll << c.otherWorker;
        if (!c.ok) {
            EXPECT_EQ(r.label,
                      "Error: Kill workaround (killall) is on while another worker runs on this host!");
            // The refusal marks the control for the VM solution.
            EXPECT_EQ(r.marked, ControlId::GenVmSolutionLabel);
        }
    }
}
