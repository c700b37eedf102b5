/*
 * Checks the list requester's helpers and the delayed wait requester. Rows split on line feeds and
 * fields on '|'; the chosen row comes back unchanged, and out-of-range indexes give an empty line.
 * The wait requester, driven by an injected clock, opens its window only once its delay has passed
 * and resets on Close.
 */
#include "sandock/gui/requester.h"

#include <gtest/gtest.h>

using namespace sandock::gui;

TEST(ListRequesterItems, RowsColumnsAndTheChosenLine) {
    EXPECT_EQ(SplitRows("a|1\nb|2"), (std::vector<std::string>{"a|1", "b|2"}));
    // A trailing line feed gives an extra empty row, whose choice equals closing the window.
    EXPECT_EQ(SplitRows("a\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(ChosenLine("a\n", 1), "");
    // The chosen row comes back exactly as passed, separators included.
    EXPECT_EQ(ChosenLine("My VM|{x}\nOther|uuid-2", 1), "Other|uuid-2");
    EXPECT_EQ(ChosenLine("a", -1), "");
    EXPECT_EQ(ChosenLine("a", 5), "");

    ListColumns c = ParseColumns("Name|UUID", "100");
    ASSERT_EQ(c.titles.size(), 2u);
    // Two titles but one width given: the missing width is 0.
    EXPECT_EQ(c.widths, (std::vector<int>{100, 0}));
    c = ParseColumns("File|Description", "150|400");
    EXPECT_EQ(c.widths, (std::vector<int>{150, 400}));
    EXPECT_EQ(SplitFields("a||b").size(), 3u);
}

TEST(ListRequesterItems, CentredOverItsParentWithIntegerHalves) {
    // 791/2 truncates to 395 and 321/2 to 160; these halves are added to the parent's corner, and
    // 200 and 150 are subtracted.
    Point p = ListRequesterOrigin(237, 323, 791, 321);
    EXPECT_EQ(p.x, 237 + 395 - 200);
    EXPECT_EQ(p.y, 323 + 160 - 150);
}

TEST(WaitRequester, ShowsOnlyAfterTheDelayAndClearsOnClose) {
    int64_t now = 1000;
    WaitRequester w([&] { return now; });
    int opened = 0, closed = 0, pumped = 0;
    std::string text;
    w.open = [&](const std::string& t, int) {
        ++opened;
        text = t;
    };
    w.close = [&] { ++closed; };
    w.pumpEvents = [&] { ++pumped; };

    w.Update(false);  // not started: nothing
    EXPECT_EQ(opened, 0);
    w.Start("Managing dynamic resizing ...", 500, 1);
    // now advances 499, one short of the delay 500; one more reaches it and shows the window.
    now += 499;
    w.Update(false);
    EXPECT_FALSE(w.shown());
    now += 1;
    w.Update(false);
    EXPECT_TRUE(w.shown());
    EXPECT_EQ(text, "Managing dynamic resizing ...");
    w.Update(true);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(pumped, 1);
    w.Close();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(w.started());
    EXPECT_EQ(w.text(), "");

    // An operation that ends within the delay never shows it.
    w.Start("x", 500, 1);
    now += 100;
    w.Update(false);
    w.Close();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(closed, 1);
}
