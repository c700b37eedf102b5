/*
 * Tests the parsers for VirtualBox machine lists. ParseMachinesGen2 reads the block listing of
 * Name: and UUID: lines, and ParseMachinesGen34 reads the one-line quoted name and braced id
 * listing. MachineListText joins machines as name|uuid lines, and UuidOfRow takes the id back out
 * of a chosen row. Fixture files are read from the SANDOCK_GUI_FIXTURES folder.
 */
#include "sandock/gui/vm_list.h"

#include <gtest/gtest.h>

#include "test_support.h"

using namespace sandock::gui;

namespace {

std::string Fixture(const std::string& name) {
    return sandock::test::ReadFile(std::string(SANDOCK_GUI_FIXTURES) + "/" + name);
}

}  // namespace

TEST(VmList, Generation2BlocksArePairedInPrintedOrderAndTrimmed) {
    std::vector<Machine> m = ParseMachinesGen2(Fixture("list-vms-gen2.txt"));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], (Machine{"WinXP Analysis", "0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c"}));
    EXPECT_EQ(m[1], (Machine{"Win2k", "1c6f9b8d-4e20-4b7f-8d3c-802e3f4b5c6d"}));
    EXPECT_EQ(m[2], (Machine{"Vista Test", "2d70ac9e-5f31-4c80-9e4d-913f4a5c6d7e"}));
    EXPECT_EQ(
        MachineListText(m),
        "WinXP Analysis|0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c\nWin2k|1c6f9b8d-4e20-4b7f-8d3c-802e3f4b5c6d\n"
        "Vista Test|2d70ac9e-5f31-4c80-9e4d-913f4a5c6d7e");
    // A version banner on its own yields no machines.
    EXPECT_TRUE(ParseMachinesGen2("VirtualBox Command Line Management Interface Version 2.2.4\n").empty());
}

TEST(VmList, Generation3OneLinePerMachineUntrimmed) {
    std::vector<Machine> m = ParseMachinesGen34(Fixture("list-vms-gen3.txt"));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1], (Machine{"My VM", "3e81bdaf-6042-4d91-af5e-a2405b6d7e8f"}));
    EXPECT_EQ(MachineListText({m[1]}), "My VM|3e81bdaf-6042-4d91-af5e-a2405b6d7e8f");
    // Values are not trimmed in this format.
    EXPECT_EQ(ParseMachinesGen34("\" spaced \" { id }\n")[0], (Machine{" spaced ", " id "}));
}

// The one-line parser cuts the name at the next quote and takes the id from the following brace,
// so a quote or brace inside a name shifts both fields, as the expectations below pin down.
TEST(VmList, Generation4QuotesAndBracesInNamesSpoilAsDocumented) {
    std::vector<Machine> m = ParseMachinesGen34(Fixture("list-vms-gen4.txt"));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], (Machine{"WinXP Analysis", "0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c"}));
    EXPECT_EQ(m[1].name, "Odd ");  // cut at the inner quote
    EXPECT_EQ(m[1].uuid, "4f92cebf-7153-4ea2-b06f-b3516c7e8f90");
    EXPECT_EQ(m[2].name, "Brace {x name");
    EXPECT_EQ(m[2].uuid, "x name\" ");  // taken from the text after the brace in the name
    EXPECT_TRUE(ParseMachinesGen34("").empty());
}

TEST(VmList, UuidIsTheSecondFieldOfTheChosenRow) {
    EXPECT_EQ(UuidOfRow("My VM|3e81bdaf"), "3e81bdaf");
    // A row without a bar has no id.
    EXPECT_EQ(UuidOfRow("name only"), "");
}
