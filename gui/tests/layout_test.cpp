/*
 * Checks the static control table: each id matches its position, names are unique, and each parent
 * comes earlier in the same window. A few fixed geometries, texts and window properties of the
 * main and configuration windows are also checked.
 */
#include "sandock/gui/layout.h"

#include <gtest/gtest.h>

#include <set>

using namespace sandock::gui;

TEST(Layout, EveryControlHasAUniqueNameAndItsParentComesFirst) {
    std::set<std::string_view> names;
    for (size_t i = 0; i < Layout().size(); ++i) {
        const ControlDef& s = Layout()[i];
        // Because each entry's id equals its position, an id can serve as an index into Layout().
        EXPECT_EQ(static_cast<size_t>(s.id), i);
        EXPECT_TRUE(names.insert(s.name).second) << s.name;
        if (s.parent != ControlId::None) {
            // A parent with a lower id is met before its children when the table is walked in
            // order.
            EXPECT_LT(static_cast<int>(s.parent), static_cast<int>(s.id)) << s.name;
            EXPECT_EQ(Def(s.parent).window, s.window) << s.name;
        }
    }
}

TEST(Layout, KeyGeometriesOfBothWindows) {
    EXPECT_EQ(Def(ControlId::MainConfig).rect, (Rect{720, 10, 60, 170}));
    EXPECT_EQ(Def(ControlId::MainLog).rect, (Rect{170, 220, 600, 60}));
    EXPECT_EQ(Def(ControlId::CfgTabs).rect, (Rect{10, 10, 780, 490}));
    EXPECT_EQ(Def(ControlId::TypScript).rect, (Rect{218, 348, 550, 100}));
    EXPECT_EQ(Def(ControlId::GenKill2b).text, "Killall -9 VBoxXPCOMIPCD");
    EXPECT_EQ(Def(ControlId::TypScript).parent, ControlId::PageTypes);
    EXPECT_EQ(Window(WindowId::Main).title, "SANDOCK");
    EXPECT_EQ(Window(WindowId::Config).x, 234);
}
