// "Check" of the configuration window: the control at fault and the result painted.
#include <gtest/gtest.h>

#include "app_fixtures.h"

using namespace sandock;
using namespace sandock::gui;
using namespace sandock::gui::test;
namespace fs = std::filesystem;
using C = ControlId;

TEST_F(ConfigWindowTest, CheckMarksTheControlRedAndLaterGreen) {
    const std::string ftp = home_ + "/ftp/", results = home_ + "/results/";
    fs::create_directories(ftp);
    fs::create_directories(results);
    WriteFake("exit 0\n");  // the check looks the VM commands' program up in PATH
    view_.SetText(C::GenFtp, home_ + "/missing/");
    view_.SetText(C::GenResults, results);
    view_.SetText(C::GenVmInstance, "0b5e8a7c");
    view_.SetText(C::ProTools, "");
    view_.SetText(C::ProResults, "");
    Click(C::CfgCheck);
    EXPECT_EQ(view_.Text(C::CfgCheckResult), "Error: Cannot write to directory '" + home_ + "/missing/'!");
    EXPECT_EQ(view_.ctl(C::GenFtpLabel).r, 255);
    EXPECT_EQ(view_.ctl(C::CfgCheckResult).r, 255);

    view_.SetText(C::GenFtp, ftp);
    Click(C::CfgCheck);
    EXPECT_EQ(view_.Text(C::CfgCheckResult), "OK");
    EXPECT_EQ(view_.ctl(C::GenFtpLabel).r, 0);
    EXPECT_EQ(view_.ctl(C::CfgCheckResult).g, 255);
    EXPECT_EQ(view_.ctl(C::CfgCheckResult).r, 0);

    // A type's expression that does not compile marks the type frame.
    SelectRow(RowOf("exe"));
    Type(C::TypNotMatch, "(");
    Click(C::CfgCheck);
    EXPECT_EQ(view_.Text(C::CfgCheckResult).rfind("Error: Sample-Type exe : RegexNot-Error, ", 0), 0u);
    EXPECT_EQ(view_.ctl(C::TypSelectFrame).r, 255);
}
