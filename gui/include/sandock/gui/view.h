// The seams between the GUI's logic and the toolkit: the View (what the logic reads from and writes to
// the controls), the Prompter (modal questions and choosers) and the Event that the one loop dispatches.
// The GTK layer implements View and Prompter with real widgets; the headless tests use MemoryView and a
// scripted prompter.
#pragma once

#include <string>
#include <vector>

#include "sandock/gui/layout.h"

namespace sandock::gui {

enum class EventKind {
    None,         // the wait ended without an event (1000 ms passed)
    CloseWindow,  // close box of a window
    Timer,        // the 5000 ms status timer
    Control,      // something happened to a control
    Menu,         // a menu item was chosen
    Shortcut,     // F1 in the configuration window
    Window,       // size or state change of a window (see WindowEvent)
};

enum class ControlEvent {
    None,
    Changed,       // text or selection content changed
    Clicked,       // button pressed, check box toggled
    RowToggled,    // a check mark of a list row was flipped
    RowSelected,   // the selected row of a list changed
    RowActivated,  // double-click / Enter on a row
    FocusOut,
};

enum class WindowEvent { None, Resized, Activated, Minimized, Maximized, Restored };

enum class PictureMode { Splash = 0, About = 1 };

struct Event {
    EventKind kind = EventKind::None;
    WindowId window = WindowId::Main;
    ControlId control = ControlId::None;
    MenuId menu = MenuId::None;
    ControlEvent sub = ControlEvent::None;
    WindowEvent windowSub = WindowEvent::None;
    int row = -1;  // RowToggled: the row whose mark was flipped
};

struct Size {
    int w = 0, h = 0;
};

// The progress strip as computed by DrawProgress: a white part and a grey part inside an outline.
struct StripPaint {
    int x = 170, y = 196;
    int width = 0, height = 0;  // outline
    int whiteWidth = 0;         // from x
    int greyX = 0, greyWidth = 0;
    bool painted = false;
};

class View {
  public:
    virtual ~View() = default;

    // Windows.
    virtual void SetTitle(WindowId w, const std::string& title) = 0;
    virtual std::string Title(WindowId w) const = 0;
    virtual void ShowWindow(WindowId w, bool show) = 0;
    virtual bool WindowShown(WindowId w) const = 0;
    virtual Size InnerSize(WindowId w) const = 0;
    // maxW/maxH of 0: no maximum.
    virtual void SetSizeBounds(WindowId w, int minW, int minH, int maxW, int maxH) = 0;
    // Takes and drops every pending window event.
    virtual void PumpEvents() = 0;

    // Controls. Text is the entry/editor/label/button text; for a drop-down list the selected item.
    virtual std::string Text(ControlId c) const = 0;
    virtual void SetText(ControlId c, const std::string& text) = 0;
    virtual bool Checked(ControlId c) const = 0;
    virtual void SetChecked(ControlId c, bool on) = 0;
    virtual bool Enabled(ControlId c) const = 0;
    virtual void SetEnabled(ControlId c, bool on) = 0;
    virtual bool Visible(ControlId c) const = 0;
    virtual void SetVisible(ControlId c, bool on) = 0;
    // Cursor position in characters (one-line entries).
    virtual int Cursor(ControlId c) const = 0;
    virtual void SetCursor(ControlId c, int pos) = 0;
    virtual void SetTooltip(ControlId c, const std::string& text) = 0;
    virtual std::string Tooltip(ControlId c) const = 0;
    virtual void SetTextColour(ControlId c, int r, int g, int b) = 0;
    // Position relative to the control's parent canvas; x and y are -1 while the control is not placed.
    virtual Rect Geometry(ControlId c) const = 0;
    virtual void SetGeometry(ControlId c, const Rect& r) = 0;
    // The control that has the keyboard focus (None when no control of the table has it).
    virtual ControlId Focused() const = 0;

    // Rows of the log list, the type list and the drop-down lists.
    virtual void ListClear(ControlId c) = 0;
    virtual void ListAppend(ControlId c, const std::string& text, bool checked = false) = 0;
    virtual void ListRemove(ControlId c, int row) = 0;
    virtual int ListCount(ControlId c) const = 0;
    virtual std::string ListText(ControlId c, int row) const = 0;
    virtual void ListSetText(ControlId c, int row, const std::string& text) = 0;
    virtual bool ListChecked(ControlId c, int row) const = 0;
    virtual void ListSetChecked(ControlId c, int row, bool on) = 0;
    virtual int ListSelected(ControlId c) const = 0;    // -1: none
    virtual void ListSelect(ControlId c, int row) = 0;  // -1: clear the selection
    // Scrolls the row into view (the log list follows its newest line).
    virtual void ListShowRow(ControlId c, int row) = 0;

    // The hidden progress place and the strip painted over it.
    virtual void SetProgress(int max, int value) = 0;
    virtual void PaintStrip(const StripPaint& strip) = 0;

    virtual void SetMenuText(MenuId m, const std::string& text) = 0;
    virtual std::string MenuText(MenuId m) const = 0;

    // The splash or About picture window; returns when it was closed.
    virtual void ShowPicture(PictureMode mode) = 0;
    // Lets the toolkit finish pending layout work (a new size) without dropping any event.
    virtual void Settle() = 0;
};

enum class Buttons { Ok, YesNo, YesNoCancel };
enum class Answer { Ok, Yes, No, Cancel };

// Modal questions and choosers. Every call blocks until the user answered; events of the windows that
// arrive meanwhile are dropped.
class Prompter {
  public:
    virtual ~Prompter() = default;
    virtual Answer Ask(const std::string& title, const std::string& text, Buttons buttons) = 0;
    // Text-input box; "" when cancelled.
    virtual std::string Input(const std::string& title, const std::string& message,
                              const std::string& initial) = 0;
    // The list requester: rows by line feeds, columns by "|"; returns the chosen line or "".
    virtual std::string List(const std::string& title, const std::string& prompt, const std::string& columns,
                             const std::string& widths, const std::string& items, WindowId parent) = 0;
    // File-open and folder dialogs; "" when cancelled. A chosen folder ends in "/".
    virtual std::string ChooseFile(const std::string& title, const std::string& start) = 0;
    virtual std::string ChooseFolder(const std::string& title, const std::string& start) = 0;
};

}  // namespace sandock::gui
