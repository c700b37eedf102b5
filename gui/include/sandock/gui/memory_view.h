// A View that keeps every control's state in memory: the headless stand-in for the GTK windows in tests.
#pragma once

#include <array>
#include <map>

#include "sandock/gui/view.h"

namespace sandock::gui {

// Implements View without a toolkit: each setter writes into a Control or Win record picked by the
// id's numeric value, and the matching getter reads the same record back, so a test sees exactly
// what the code under test last set.
class MemoryView : public View {
  public:
    // One entry of a list control, as ListAppend's text and check mark.
    struct Row {
        std::string text;
        bool checked = false;
    };
    // Everything one control can hold; rows and selected only matter for list controls.
    struct Control {
        std::string text;
        bool checked = false;
        bool enabled = true;
        bool visible = true;
        int cursor = 0;
        std::string tooltip;
        int r = 0, g = 0, b = 0;
        Rect rect;
        std::vector<Row> rows;
        // -1 means no row is selected; ListSelected returns it unchanged.
        int selected = -1;
    };
    struct Win {
        std::string title;
        bool shown = false;
        Size size;
        // Zero until SetSizeBounds stores the bounds; InnerSize reads only size, never these.
        int minW = 0, minH = 0, maxW = 0, maxH = 0;
    };

    MemoryView();

    void SetTitle(WindowId w, const std::string& title) override { win(w).title = title; }
    std::string Title(WindowId w) const override { return win(w).title; }
    void ShowWindow(WindowId w, bool show) override { win(w).shown = show; }
    bool WindowShown(WindowId w) const override { return win(w).shown; }
    Size InnerSize(WindowId w) const override { return win(w).size; }
    void SetSizeBounds(WindowId w, int minW, int minH, int maxW, int maxH) override;
    // Nothing is pumped; the counter lets a test see how often the code under test asked for
    // events.
    void PumpEvents() override { ++pumps; }

    std::string Text(ControlId c) const override;
    void SetText(ControlId c, const std::string& text) override;
    bool Checked(ControlId c) const override { return ctl(c).checked; }
    void SetChecked(ControlId c, bool on) override { ctl(c).checked = on; }
    bool Enabled(ControlId c) const override { return ctl(c).enabled; }
    void SetEnabled(ControlId c, bool on) override { ctl(c).enabled = on; }
    bool Visible(ControlId c) const override { return ctl(c).visible; }
    void SetVisible(ControlId c, bool on) override { ctl(c).visible = on; }
    int Cursor(ControlId c) const override { return ctl(c).cursor; }
    void SetCursor(ControlId c, int pos) override { ctl(c).cursor = pos; }
    void SetTooltip(ControlId c, const std::string& text) override { ctl(c).tooltip = text; }
    std::string Tooltip(ControlId c) const override { return ctl(c).tooltip; }
    void SetTextColour(ControlId c, int r, int g, int b) override;
    Rect Geometry(ControlId c) const override { return ctl(c).rect; }
    void SetGeometry(ControlId c, const Rect& r) override { ctl(c).rect = r; }
    // Returns the public field below, which a test sets directly to fake the keyboard focus.
    ControlId Focused() const override { return focused; }

    void ListClear(ControlId c) override;
    void ListAppend(ControlId c, const std::string& text, bool checked) override;
    void ListRemove(ControlId c, int row) override;
    int ListCount(ControlId c) const override { return static_cast<int>(ctl(c).rows.size()); }
    std::string ListText(ControlId c, int row) const override;
    void ListSetText(ControlId c, int row, const std::string& text) override;
    bool ListChecked(ControlId c, int row) const override;
    void ListSetChecked(ControlId c, int row, bool on) override;
    int ListSelected(ControlId c) const override { return ctl(c).selected; }
    void ListSelect(ControlId c, int row) override;
    // Records only the last row asked for, per control, keyed by the id's integer value.
    void ListShowRow(ControlId c, int row) override { shownRow[static_cast<int>(c)] = row; }

    void SetProgress(int max, int value) override {
        progressMax = max;
        progressValue = value;
    }
    // Keeps the most recent strip and counts the paints, so a test can check both the arithmetic
    // and how often it was drawn.
    void PaintStrip(const StripPaint& s) override {
        strip = s;
        ++stripPaints;
    }
    void SetMenuText(MenuId m, const std::string& text) override { menus[m] = text; }
    std::string MenuText(MenuId m) const override;
    // Appends, so a test sees every picture shown, in call order.
    void ShowPicture(PictureMode mode) override { pictures.push_back(mode); }
    void Settle() override { ++settles; }

    // Test access.
    Control& ctl(ControlId c) { return controls_[static_cast<size_t>(c)]; }
    // The id's value must lie inside controls_, because operator[] does not check the index.
    const Control& ctl(ControlId c) const { return controls_[static_cast<size_t>(c)]; }
    Win& win(WindowId w) { return windows_[static_cast<size_t>(w)]; }
    // windows_ holds two records, so only WindowId values 0 and 1 are valid.
    const Win& win(WindowId w) const { return windows_[static_cast<size_t>(w)]; }

    ControlId focused = ControlId::None;
    int pumps = 0;
    int progressMax = 0, progressValue = 0;
    StripPaint strip;
    int stripPaints = 0;
    std::map<MenuId, std::string> menus;
    // Control id as an integer mapped to the row last passed to ListShowRow.
    std::map<int, int> shownRow;
    std::vector<PictureMode> pictures;
    int settles = 0;

  private:
    std::vector<Control> controls_;
    std::array<Win, 2> windows_;
};

}  // namespace sandock::gui
