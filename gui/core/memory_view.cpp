/*
 * Keeps the state of every control, window and menu in memory, so code written against View can
 * run without a real toolkit. The constructor seeds it from Layout, Window and Menus. Each list
 * control keeps a vector of rows and a selected index, where -1 means no selection, and rows out
 * of range are ignored on writes and read as empty or unchecked.
 */
#include "sandock/gui/memory_view.h"

namespace sandock::gui {

// Only labels, buttons, check boxes and frames take their text from the layout; all other controls
// start with empty text.
MemoryView::MemoryView() : controls_(static_cast<size_t>(ControlId::Count)) {
    for (const ControlDef& s : Layout()) {
        Control& c = ctl(s.id);
        c.rect = s.rect;
        if (s.kind == Kind::Label || s.kind == Kind::LabelRight || s.kind == Kind::LabelCenter ||
            s.kind == Kind::Button || s.kind == Kind::Check || s.kind == Kind::Frame)
            c.text = std::string(s.text);
    }
    for (WindowId w : {WindowId::Main, WindowId::Config}) {
        const WindowDef& ws = Window(w);
        win(w).title = std::string(ws.title);
        win(w).size = {ws.w, ws.h};
    }
    for (const MenuDef& m : Menus())
        if (m.id != MenuId::None) menus[m.id] = std::string(m.text);
}

void MemoryView::SetSizeBounds(WindowId w, int minW, int minH, int maxW, int maxH) {
    Win& x = win(w);
    x.minW = minW;
    x.minH = minH;
    x.maxW = maxW;
    x.maxH = maxH;
}

std::string MemoryView::Text(ControlId c) const {
    const Control& x = ctl(c);
    // A combo's text is its selected row, or empty with none selected, so SetText on a combo does
    // not change what Text returns.
    if (Def(c).kind == Kind::Combo)
        return x.selected >= 0 ? x.rows[static_cast<size_t>(x.selected)].text : "";
    return x.text;
}

void MemoryView::SetText(ControlId c, const std::string& text) {
    Control& x = ctl(c);
    x.text = text;
    // The cursor goes to the end of the new text, e.g. 5 after "hello".
    x.cursor = static_cast<int>(text.size());
}

void MemoryView::SetTextColour(ControlId c, int r, int g, int b) {
    Control& x = ctl(c);
    x.r = r;
    x.g = g;
    x.b = b;
}

// Clearing the rows also clears the selection, so no index points past the list.
void MemoryView::ListClear(ControlId c) {
    ctl(c).rows.clear();
    ctl(c).selected = -1;
}

void MemoryView::ListAppend(ControlId c, const std::string& text, bool checked) {
    ctl(c).rows.push_back({text, checked});
}

void MemoryView::ListRemove(ControlId c, int row) {
    Control& x = ctl(c);
    if (row < 0 || row >= static_cast<int>(x.rows.size())) return;
    x.rows.erase(x.rows.begin() + row);
    // The selection follows its row: removing the selected row clears it, removing a row above
    // shifts it up. Example: selected 3, remove row 1, selected becomes 2.
    if (x.selected == row)
        x.selected = -1;
    else if (x.selected > row)
        --x.selected;
}

std::string MemoryView::ListText(ControlId c, int row) const {
    const Control& x = ctl(c);
    return row >= 0 && row < static_cast<int>(x.rows.size()) ? x.rows[static_cast<size_t>(row)].text : "";
}

void MemoryView::ListSetText(ControlId c, int row, const std::string& text) {
    Control& x = ctl(c);
    if (row >= 0 && row < static_cast<int>(x.rows.size())) x.rows[static_cast<size_t>(row)].text = text;
}

bool MemoryView::ListChecked(ControlId c, int row) const {
    const Control& x = ctl(c);
    return row >= 0 && row < static_cast<int>(x.rows.size()) && x.rows[static_cast<size_t>(row)].checked;
}

void MemoryView::ListSetChecked(ControlId c, int row, bool on) {
    Control& x = ctl(c);
    if (row >= 0 && row < static_cast<int>(x.rows.size())) x.rows[static_cast<size_t>(row)].checked = on;
}

// An out-of-range row clears the selection instead of keeping the old one.
void MemoryView::ListSelect(ControlId c, int row) {
    Control& x = ctl(c);
    x.selected = row >= 0 && row < static_cast<int>(x.rows.size()) ? row : -1;
}

std::string MemoryView::MenuText(MenuId m) const {
    auto it = menus.find(m);
    return it == menus.end() ? "" : it->second;
}

}  // namespace sandock::gui
