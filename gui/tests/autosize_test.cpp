/*
 * Checks Autosize, which registers controls against windows through an AutosizeHost and records
 * each control's geometry and its window's inner size once the control is placed. On size events
 * it moves and stretches each control by fixed shares of the growth since then, rounded half to
 * even. FakeHost keeps windows and controls in maps, shifts every move by a per-control container
 * origin and logs the wait-dialog calls. That lets each test read back positions, move counts and
 * dialog traffic after calling Register and then Resize.
 */
#include "sandock/gui/autosize.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace sandock::gui;

namespace {

// A toolkit stand-in: controls sit in a container whose origin is `offset` inside the window, so a
// move request lands `offset` away from where the control then reports itself.
class FakeHost : public AutosizeHost {
  public:
    // One control: the geometry it reports, the container origin MoveControl adds to each
    // requested position, and whether it is placed; an unplaced control reports an all-default
    // Geometry.
    struct Ctl {
        Geometry g;
        int offX = 0, offY = 0;
        bool placed = true;
    };
    std::map<Handle, std::pair<int, int>> windows;
    std::map<Handle, Ctl> controls;
    // Counts each MoveControl call, including those made through MoveResizeControl, so a test can
    // show that an event moved nothing.
    int moves = 0;
    // Each WaitStart is logged as text, slash and delay; updates and closes are logged as fixed
    // words, in call order.
    std::vector<std::string> waitLog;

    bool WindowExists(Handle w) override { return windows.count(w) != 0; }
    bool ControlExists(Handle c) override { return controls.count(c) != 0; }
    Geometry ControlGeometry(Handle c) override {
        const Ctl& k = controls.at(c);
        if (!k.placed) return Geometry{};
        return k.g;
    }
    void WindowInnerSize(Handle w, int& W, int& H) override {
        W = windows.at(w).first;
        H = windows.at(w).second;
    }
    // Requesting (x, y) leaves the control at (x + offX, y + offY), so Autosize has to measure and
    // subtract this offset to put anything where it means to.
    void MoveControl(Handle c, int x, int y) override {
        ++moves;
        Ctl& k = controls.at(c);
        k.g.x = x + k.offX;
        k.g.y = y + k.offY;
    }
    void MoveResizeControl(Handle c, int x, int y, int w, int h) override {
        MoveControl(c, x, y);
        controls.at(c).g.w = w;
        controls.at(c).g.h = h;
    }
    void DrainEvents() override {}
    void WaitStart(std::string_view text, int delay) override {
        waitLog.push_back(std::string(text) + "/" + std::to_string(delay));
    }
    void WaitUpdate() override { waitLog.push_back("update"); }
    void WaitClose() override { waitLog.push_back("close"); }

    void Add(Handle c, int x, int y, int w, int h, int offX = 0, int offY = 0) {
        controls[c] = Ctl{Geometry{x, y, w, h}, offX, offY, true};
    }
};

constexpr Handle kMain = 1, kConfig = 2;

}  // namespace

// Factors are single-precision floats, so a third compares equal to 0.33333334f and two thirds to
// 0.6666667f; the table holds 70 entries with no control twice, and a missing control comes back
// as ControlId::None.
TEST(Autosize, RegistrationTableUsesThirtyTwoBitFactors) {
    const auto& table = Registrations();
    EXPECT_EQ(table.size(), 70u);
    EXPECT_EQ(table.front().control, ControlId::MainSource);
    EXPECT_EQ(table.back().control, ControlId::TypScript);
    std::set<ControlId> seen;
    for (const Registration& r : table) EXPECT_TRUE(seen.insert(r.control).second) << Def(r.control).name;
    auto find = [&](ControlId c) {
        for (const Registration& r : table)
            if (r.control == c) return r;
        return Registration{ControlId::None, -1, -1, -1, -1};
    };
    EXPECT_EQ(find(ControlId::ResWhile).fy, 0.33333334f);
    EXPECT_EQ(find(ControlId::ResAfter).fy, 0.6666667f);
    EXPECT_EQ(find(ControlId::TypRemove).fx, 0.16666667f);
    EXPECT_EQ(find(ControlId::MainConfig).fx, 1.0f);
    EXPECT_EQ(find(ControlId::MainStart).control, ControlId::None);  // not registered: stays put
    EXPECT_EQ(find(ControlId::GenFtp).control, ControlId::None);     // "General Settings" is not registered
}

// Exact halves go to the even neighbour (388.5 to 388, 389.5 to 390, -1.5 to -2); anything off the
// half rounds to nearest.
TEST(Autosize, RoundHalfEven) {
    const std::pair<float, int> cases[] = {{388.5f, 388}, {389.5f, 390}, {-0.5f, 0}, {-1.5f, -2},
                                           {2.4999f, 2},  {2.5001f, 3},  {7.0f, 7}};
    for (auto [v, expect] : cases) EXPECT_EQ(RoundHalfEven(v), expect) << v;
}

TEST(Autosize, WideningTheMainWindowMovesConfigAndChooserAndStretchesTheField) {
    FakeHost host;
    host.windows[kMain] = {790, 320};
    host.Add(10, 170, 23, 510, 24);  // sample-source field
    host.Add(11, 680, 23, 20, 24);   // its "..."
    host.Add(12, 720, 10, 60, 170);  // Config
    Autosize a(host);
    // The four factors are the shares of width growth added to x, of height growth added to y, and
    // of the growths added to w and h, as the traces below bear out.
    a.Register(kMain, 10, 0, 0, 1, 0);
    a.Register(kMain, 11, 1, 0, 0, 0);
    a.Register(kMain, 12, 1, 0, 0, 0);
    EXPECT_TRUE(a.AllInitialised(kMain));

    // Width grows by 100: the field keeps x 170 and widens from 510 to 610, while the chooser
    // (680) and Config (720) move right to 780 and 820, and Config's height stays 170.
    host.windows[kMain] = {890, 320};
    a.Resize(WindowEvent::Resized);
    EXPECT_EQ(host.controls[10].g.w, 610);
    EXPECT_EQ(host.controls[10].g.x, 170);
    EXPECT_EQ(host.controls[11].g.x, 780);
    EXPECT_EQ(host.controls[12].g.x, 820);
    EXPECT_EQ(host.controls[12].g.h, 170);
    // A real resize is wrapped in a wait dialog opened with a delay of 500 and closed at the end.
    EXPECT_EQ(host.waitLog.front(), "Managing dynamic resizing .../500");
    EXPECT_EQ(host.waitLog.back(), "close");
}

TEST(Autosize, TallerConfigurationWindowSharesHeightInThirds) {
    FakeHost host;
    host.windows[kConfig] = {800, 540};
    // Editors inside a tab page that lies 14, 37 inside the window (the placement correction).
    host.Add(20, 8 + 14, 28 + 37, 760, 120, 14, 37);
    host.Add(21, 8 + 14, 178 + 37, 760, 120, 14, 37);
    host.Add(22, 8 + 14, 328 + 37, 760, 120, 14, 37);
    const float third = 1.0f / 3.0f, twoThirds = 2.0f / 3.0f;
    Autosize a(host);
    // Registering moves each editor to where it reports itself and reads back the difference,
    // giving dx 14 and dy 37.
    a.Register(kConfig, 20, 0, 0, 1, third);
    a.Register(kConfig, 21, 0, third, 1, third);
    a.Register(kConfig, 22, 0, twoThirds, 1, third);
    EXPECT_EQ(a.records().front().dx, 14.0f);
    EXPECT_EQ(a.records().front().dy, 37.0f);
    EXPECT_EQ(host.controls[20].g.y, 28 + 37);  // initialisation puts it back where it was

    // Height grows by 90, so each editor gains 30 in height, and the second and third move down by
    // 30 and 60.
    host.windows[kConfig] = {800, 630};
    a.Resize(WindowEvent::Resized);
    EXPECT_EQ(host.controls[20].g.h, 150);
    EXPECT_EQ(host.controls[21].g.h, 150);
    EXPECT_EQ(host.controls[22].g.h, 150);
    EXPECT_EQ(host.controls[20].g.y, 28 + 37);
    EXPECT_EQ(host.controls[21].g.y, 178 + 37 + 30);
    EXPECT_EQ(host.controls[22].g.y, 328 + 37 + 60);
}

TEST(Autosize, OnePixelOfHalfShareRoundsToEven) {
    FakeHost host;
    host.windows[kConfig] = {800, 540};
    host.Add(30, 388, 169, 370, 24);
    host.Add(31, 389, 215, 371, 24);
    Autosize a(host);
    a.Register(kConfig, 30, 0.5f, 0, 0.5f, 0);
    a.Register(kConfig, 31, 0.5f, 0, 0.5f, 0);
    // One pixel of width growth at half shares adds 0.5 to x and w, so 388.5 and 370.5 round down
    // while 389.5 and 371.5 round up.
    host.windows[kConfig] = {801, 540};
    a.Resize(WindowEvent::Resized);
    EXPECT_EQ(host.controls[30].g.x, 388);  // 388.5 → 388
    EXPECT_EQ(host.controls[30].g.w, 370);  // 370.5 → 370
    EXPECT_EQ(host.controls[31].g.x, 390);  // 389.5 → 390
    EXPECT_EQ(host.controls[31].g.w, 372);  // 371.5 → 372
}

TEST(Autosize, ActivationWithoutSizeChangeMovesNothingAndOtherEventsDoNothing) {
    FakeHost host;
    host.windows[kMain] = {790, 320};
    host.Add(10, 170, 23, 510, 24);
    Autosize a(host);
    a.Register(kMain, 10, 0, 0, 1, 0);
    int moves = host.moves;
    // Activation at the registered size moves nothing; WindowEvent::None is ignored even after the
    // size changed, and it opens no wait dialog.
    a.Resize(WindowEvent::Activated);
    EXPECT_EQ(host.moves, moves);
    host.waitLog.clear();
    host.windows[kMain] = {900, 400};
    a.Resize(WindowEvent::None);
    EXPECT_EQ(host.moves, moves);
    EXPECT_TRUE(host.waitLog.empty());
}

TEST(Autosize, ShrinkingBackRestoresTheInitialLayoutExactly) {
    FakeHost host;
    host.windows[kConfig] = {800, 540};
    host.Add(40, 58 + 14, 408 + 37, 70, 30, 14, 37);
    host.Add(41, 218, 348, 550, 100);
    const float sixth = 1.0f / 6.0f;
    Autosize a(host);
    a.Register(kConfig, 40, sixth, 1, sixth, 0);
    a.Register(kConfig, 41, 0.5f, 0, 0.5f, 1);
    FakeHost::Ctl before40 = host.controls[40], before41 = host.controls[41];
    // Each layout is derived from the recorded origin, not from the previous layout, so after 857
    // wide the x is 72 plus the rounded sixth of 57, whatever came before.
    for (auto [w, h] : std::vector<std::pair<int, int>>{{801, 541}, {1003, 777}, {1999, 1333}, {857, 611}}) {
        host.windows[kConfig] = {w, h};
        a.Resize(WindowEvent::Resized);
    }
    EXPECT_EQ(host.controls[40].g.x, 72 + RoundHalfEven(57 * sixth));
    host.windows[kConfig] = {800, 540};
    // Maximized counts as a size event; back at 800 x 540 every share of growth is zero, so the
    // first geometry returns exactly.
    a.Resize(WindowEvent::Maximized);
    EXPECT_EQ(host.controls[40].g.x, before40.g.x);
    EXPECT_EQ(host.controls[40].g.y, before40.g.y);
    EXPECT_EQ(host.controls[40].g.w, before40.g.w);
    EXPECT_EQ(host.controls[41].g.x, before41.g.x);
    EXPECT_EQ(host.controls[41].g.h, before41.g.h);
}

TEST(Autosize, UnplacedControlsInitialiseLaterAndDeadRecordsArePurged) {
    FakeHost host;
    host.windows[kMain] = {790, 320};
    host.windows[kConfig] = {800, 540};
    host.Add(50, 10, 500, 60, 30);
    host.controls[50].placed = false;  // its window was never shown
    host.Add(51, 170, 23, 510, 24);
    host.Add(52, 720, 10, 60, 170);
    Autosize a(host);
    a.Register(kConfig, 50, 0, 1, 0, 0);
    a.Register(kMain, 51, 0, 0, 1, 0);
    a.Register(kMain, 52, 1, 0, 0, 0);
    EXPECT_FALSE(a.AllInitialised(kConfig));
    EXPECT_TRUE(a.AllInitialised(kMain));

    host.controls.erase(51);  // destroyed
    host.controls[50].placed = true;
    host.windows[kConfig] = {800, 600};  // the size at the moment it gets initialised is its origin
    host.windows[kMain] = {800, 320};
    // Activation initialises control 50 at the current 800 x 600, so it stays at y 500, drops the
    // record of destroyed 51, and moves 52 right by the 10 pixels of main growth to 730.
    a.Resize(WindowEvent::Activated);
    EXPECT_TRUE(a.AllInitialised(kConfig));
    EXPECT_EQ(a.records().size(), 2u);
    EXPECT_EQ(host.controls[50].g.y, 500);
    EXPECT_EQ(host.controls[52].g.x, 730);

    host.windows[kConfig] = {800, 640};
    // Now 40 pixels taller than its origin of 600, so a full height share moves control 50 from
    // 500 to 540.
    a.Resize(WindowEvent::Resized);
    EXPECT_EQ(host.controls[50].g.y, 540);

    host.windows.erase(kMain);
    // Once kMain no longer exists, its remaining record (52) is purged too.
    a.Resize(WindowEvent::Resized);
    EXPECT_EQ(a.records().size(), 1u);
}
