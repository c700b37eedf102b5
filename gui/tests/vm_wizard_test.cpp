// The VM wizard: the VirtualBox client's machine list offered, the chosen machine's id filled in.
#include <gtest/gtest.h>

#include "app_fixtures.h"
#include "sandock/gui/vm_list.h"

using namespace sandock;
using namespace sandock::gui;
using namespace sandock::gui::test;
namespace g = sandock::gui;
namespace x = sandock::gui;
using C = ControlId;

// WriteFake installs a shell script that stands in for the VirtualBox client; here it answers list
// in the one-line format. The list dialog request is recorded as title, heading, column names,
// column widths and rows, joined by bars.
TEST_F(ConfigWindowTest, VmWizardFillsTheUuidFromTheChosenRow) {
    WriteFake(
        "if [ \"$1\" = list ]; then\n"
        "  echo 'VirtualBox Command Line Management Interface Version 3.1.6'\n"
        "  echo '\"WinXP Analysis\" {0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c}'\n"
        "  echo '\"My VM\" {3e81bdaf-6042-4d91-af5e-a2405b6d7e8f}'\n"
        "fi\n");
    view_.SetText(C::GenVmInstance, "old");
    prompter_.listResults = {""};  // cancelled: unchanged
    Click(C::GenVmChooser);
    ASSERT_EQ(prompter_.listItems.size(), 1u);
    EXPECT_EQ(
        prompter_.listItems[0],
        "SANDOCK - Configuration|Select virtual machine ...|Name|UUID|100|260|"
        "WinXP Analysis|0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c\nMy VM|3e81bdaf-6042-4d91-af5e-a2405b6d7e8f");
    EXPECT_EQ(view_.Text(C::GenVmInstance), "old");

    // A cancelled choice leaves the profile unmarked.
    EXPECT_EQ(view_.Title(g::WindowId::Main).find("*]"), std::string::npos);

    prompter_.listResults = {"My VM|3e81bdaf-6042-4d91-af5e-a2405b6d7e8f"};
    Click(C::GenVmChooser);
    EXPECT_EQ(view_.Text(C::GenVmInstance), "3e81bdaf-6042-4d91-af5e-a2405b6d7e8f");
    // The wizard's choice is an edit like any other: the title shows it and the next save keeps it.
    EXPECT_NE(view_.Title(g::WindowId::Main).find("*]"), std::string::npos);
    EXPECT_TRUE(app_->state().profileModified);
}

// UuidOfRow splits at the last bar, so a name that holds bars keeps them.
TEST(VmRows, TheUuidIsTheLastFieldEvenWhenTheNameHoldsABar) {
    EXPECT_EQ(x::UuidOfRow("My VM|3e81bdaf"), "3e81bdaf");
    EXPECT_EQ(x::UuidOfRow("lab|win7|0b5e8a7c-3d1f"), "0b5e8a7c-3d1f");
    EXPECT_EQ(x::UuidOfRow("no bar"), "");
}

// The fake prints its banner on every call, so the version check sees generation 2 and the block
// listing is read. Padding after the name and after the id is trimmed.
TEST_F(ConfigWindowTest, VmWizardReadsTheBlockListingOfGeneration2) {
    WriteFake(
        "echo 'VirtualBox Command Line Management Interface Version 2.2.4'\n"
        "if [ \"$1\" = list ]; then\n"
        "  printf 'Name:            Win2k  \\nUUID:            1c6f9b8d\\nState:           saved\\n\\n'\n"
        "  printf 'Name:            Vista Test\\nUUID:            2d70ac9e  \\n'\n"
        "fi\n");
    prompter_.listResults = {"Vista Test|2d70ac9e"};
    Click(C::GenVmChooser);
    ASSERT_EQ(prompter_.listItems.size(), 1u);
    EXPECT_NE(prompter_.listItems[0].find("|Win2k|1c6f9b8d\nVista Test|2d70ac9e"), std::string::npos)
        << prompter_.listItems[0];
    EXPECT_EQ(view_.Text(C::GenVmInstance), "2d70ac9e");
}

// With no fake client written, the wizard shows the message box and never opens the list dialog.
TEST_F(ConfigWindowTest, VmWizardWithoutVirtualBoxShowsTheUnsupportedMessage) {
    Click(C::GenVmChooser);
    ASSERT_FALSE(prompter_.asked.empty());
    EXPECT_EQ(prompter_.asked.back(),
              "SANDOCK - Configuration|UUID-Wizard doesn't support this version of VirtualBox. Please use "
              "'VBoxManage list vms' to select your VM's UUID manually.");
    EXPECT_TRUE(prompter_.listItems.empty());
}
