/*
 * Checks the tooltip table's size, that its controls are unique and its texts non-empty, the exact
 * layout of the researcher editor texts, several single texts, and the menu item text.
 */
#include "sandock/gui/tooltips.h"

#include <gtest/gtest.h>

#include <set>

using namespace sandock::gui::extra;

namespace {

// Scans the table linearly. A control without an entry gets a reference to an empty static string,
// which then fails the text comparisons instead of crashing.
const std::string& TipOf(Control c) {
    for (const Tooltip& t : Tooltips())
        if (t.control == c) return t.text;
    static const std::string none;
    return none;
}

}  // namespace

TEST(Tooltips, SixtyThreeDistinctControlsWithText) {
    const auto& tips = Tooltips();
    EXPECT_EQ(tips.size(), 63u);
    std::set<Control> seen;
    for (const Tooltip& t : tips) {
        // set::insert reports false for a control already seen, and ControlName labels the failing
        // entry.
        EXPECT_TRUE(seen.insert(t.control).second) << ControlName(t.control);
        EXPECT_FALSE(t.text.empty()) << ControlName(t.control);
    }
}

TEST(Tooltips, ResearcherEditorsCarryTheLegendAndF1) {
    const std::string& legend = TokenLegend();
    // rfind with start position 0 matches only at the very beginning, so this is a starts-with
    // test.
    EXPECT_EQ(legend.rfind("\nYou can use replacement-tokens", 0), 0u);
    EXPECT_NE(legend.find("%samplesource% ... The string (path) you entered as samplesource.\n"),
              std::string::npos);
    for (Control c : {Control::CprBeforeEditor, Control::CprWhileEditor, Control::CprAfterEditor}) {
        const std::string& tip = TipOf(c);
        EXPECT_NE(tip.find("\n" + legend + "\nPress [F1] for a preview."), std::string::npos);
        // The distance from the last occurrence to the end equals the phrase's length only when
        // the tip ends with it.
        EXPECT_EQ(tip.size() - tip.rfind("[F1] for a preview."), std::string("[F1] for a preview.").size());
    }
    EXPECT_EQ(TipOf(Control::CprWhileEditor).rfind("A Unix-shellscript that is (periodicly) executed", 0),
              0u);
}

TEST(Tooltips, DerivedAndQuirkyTexts) {
    EXPECT_EQ(TipOf(Control::StopCommandField).rfind("Command to stop a virtual machine", 0), 0u);
    EXPECT_EQ(TipOf(Control::RevertCommandField).rfind("Command to revert a virtual machine", 0), 0u);
    EXPECT_NE(TipOf(Control::RevertCommandField).find("%vmid%"), std::string::npos);
    EXPECT_NE(TipOf(Control::Killall1c).find("bugfix For a"), std::string::npos);
    EXPECT_NE(TipOf(Control::Killall2a).find("(for reverting the VM)"), std::string::npos);
    // The tools editor text must end with a space, exactly as written in the table.
    EXPECT_EQ(TipOf(Control::ToolsEditor).back(), ' ');
    EXPECT_EQ(TipOf(Control::ScriptPreview), "Preview the script with replacements.");
    EXPECT_EQ(TipOf(Control::DownloadButton).rfind("Not available yet.", 0), 0u);
}

TEST(Tooltips, MenuItemText) {
    EXPECT_EQ(TooltipMenuText(true), "Disable tooltips");
    EXPECT_EQ(TooltipMenuText(false), "Enable tooltips");
}
