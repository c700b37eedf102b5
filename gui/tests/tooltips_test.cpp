/*
 * Checks the tooltip table. Tooltips() returns control and text pairs, TokenLegend() returns the
 * replacement-token text embedded in the researcher script tips, and TooltipMenuText gives the
 * label of the menu item that toggles tooltips. TipOf looks a control up by linear search and
 * returns a static empty string when it has no tip, so tests can call string methods on the
 * result.
 */
#include "sandock/gui/tooltips.h"

#include <gtest/gtest.h>

#include <set>

using namespace sandock::gui;

namespace {

const std::string& TipOf(ControlId c) {
    for (const Tooltip& t : Tooltips())
        if (t.control == c) return t.text;
    // Static so that the returned reference outlives the call.
    static const std::string none;
    return none;
}

}  // namespace

TEST(Tooltips, SixtyThreeDistinctControlsWithText) {
    const auto& tips = Tooltips();
    EXPECT_EQ(tips.size(), 63u);
    std::set<ControlId> seen;
    for (const Tooltip& t : tips) {
        // insert's second member is false for a repeated control, so each control has at most one
        // tip. Def supplies the name for the failure message.
        EXPECT_TRUE(seen.insert(t.control).second) << Def(t.control).name;
        EXPECT_FALSE(t.text.empty()) << Def(t.control).name;
    }
}

TEST(Tooltips, ResearcherEditorsCarryTheLegendAndF1) {
    const std::string& legend = TokenLegend();
    // rfind from position 0 is a starts-with check: the legend begins with a line feed.
    EXPECT_EQ(legend.rfind("\nYou can use replacement-tokens", 0), 0u);
    EXPECT_NE(legend.find("%samplesource% ... The string (path) you entered as samplesource.\n"),
              std::string::npos);
    for (ControlId c : {ControlId::ResBefore, ControlId::ResWhile, ControlId::ResAfter}) {
        const std::string& tip = TipOf(c);
        EXPECT_NE(tip.find("\n" + legend + "\nPress [F1] for a preview."), std::string::npos);
        // The tip must end with the F1 hint: the distance from the hint's last occurrence to the
        // end equals the hint's length.
        EXPECT_EQ(tip.size() - tip.rfind("[F1] for a preview."), std::string("[F1] for a preview.").size());
    }
    EXPECT_EQ(TipOf(ControlId::ResWhile).rfind("A Unix-shellscript that is (periodicly) executed", 0), 0u);
}

TEST(Tooltips, DerivedAndQuirkyTexts) {
    EXPECT_EQ(TipOf(ControlId::GenStopCmd).rfind("Command to stop a virtual machine", 0), 0u);
    EXPECT_EQ(TipOf(ControlId::GenRevertCmd).rfind("Command to revert a virtual machine", 0), 0u);
    EXPECT_NE(TipOf(ControlId::GenRevertCmd).find("%vmid%"), std::string::npos);
    EXPECT_NE(TipOf(ControlId::GenKill1c).find("bugfix For a"), std::string::npos);
    EXPECT_NE(TipOf(ControlId::GenKill2a).find("(for reverting the VM)"), std::string::npos);
    // The tool list tip keeps its trailing space.
    EXPECT_EQ(TipOf(ControlId::ProTools).back(), ' ');
    EXPECT_EQ(TipOf(ControlId::TypScriptPreview), "Preview the script with replacements.");
    EXPECT_EQ(TipOf(ControlId::TypDownload).rfind("Not available yet.", 0), 0u);
}

TEST(Tooltips, MenuItemText) {
    EXPECT_EQ(TooltipMenuText(true), "Disable tooltips");
    EXPECT_EQ(TooltipMenuText(false), "Enable tooltips");
}
