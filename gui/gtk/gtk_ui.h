// The GTK 2 side of sandock-gui: builds both windows from the layout table, implements View and Prompter
// with real widgets, and turns widget signals into Events for the one loop.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <vector>

#include "sandock/gui/view.h"

namespace sandock::gui {

class GtkUi : public View, public Prompter {
  public:
    GtkUi();
    ~GtkUi() override;

    // Creates both windows (hidden) with every control of the layout table and the main menu.
    void Build();
    // Starts the periodic status timer of the main window.
    void StartTimer(int periodMs);
    // Waits for the next event, at most timeoutMs; an event of kind None when nothing happened.
    Event WaitEvent(int timeoutMs);
    void DestroyWindows();

    GtkWidget* Widget(ControlId c) const { return outer_[static_cast<size_t>(c)]; }
    GtkWidget* Inner(ControlId c) const { return inner_[static_cast<size_t>(c)]; }
    GtkWidget* WindowWidget(WindowId w) const { return windows_[static_cast<size_t>(w)]; }
    GtkWidget* MenuItem(MenuId m) const;

    // View
    void SetTitle(WindowId w, const std::string& title) override;
    std::string Title(WindowId w) const override;
    void ShowWindow(WindowId w, bool show) override;
    bool WindowShown(WindowId w) const override;
    Size InnerSize(WindowId w) const override;
    void SetSizeBounds(WindowId w, int minW, int minH, int maxW, int maxH) override;
    void PumpEvents() override;
    std::string Text(ControlId c) const override;
    void SetText(ControlId c, const std::string& text) override;
    bool Checked(ControlId c) const override;
    void SetChecked(ControlId c, bool on) override;
    bool Enabled(ControlId c) const override;
    void SetEnabled(ControlId c, bool on) override;
    bool Visible(ControlId c) const override;
    void SetVisible(ControlId c, bool on) override;
    int Cursor(ControlId c) const override;
    void SetCursor(ControlId c, int pos) override;
    void SetTooltip(ControlId c, const std::string& text) override;
    std::string Tooltip(ControlId c) const override;
    void SetTextColour(ControlId c, int r, int g, int b) override;
    Rect Geometry(ControlId c) const override;
    void SetGeometry(ControlId c, const Rect& r) override;
    ControlId Focused() const override;
    void ListClear(ControlId c) override;
    void ListAppend(ControlId c, const std::string& text, bool checked) override;
    void ListRemove(ControlId c, int row) override;
    int ListCount(ControlId c) const override;
    std::string ListText(ControlId c, int row) const override;
    void ListSetText(ControlId c, int row, const std::string& text) override;
    bool ListChecked(ControlId c, int row) const override;
    void ListSetChecked(ControlId c, int row, bool on) override;
    int ListSelected(ControlId c) const override;
    void ListSelect(ControlId c, int row) override;
    void ListShowRow(ControlId c, int row) override;
    void SetProgress(int max, int value) override;
    void PaintStrip(const StripPaint& strip) override;
    void SetMenuText(MenuId m, const std::string& text) override;
    std::string MenuText(MenuId m) const override;

    // Prompter
    Answer Ask(const std::string& title, const std::string& text, Buttons buttons) override;
    std::string Input(const std::string& title, const std::string& message,
                      const std::string& initial) override;
    std::string List(const std::string& title, const std::string& prompt, const std::string& columns,
                     const std::string& widths, const std::string& items, WindowId parent) override;
    std::string ChooseFile(const std::string& title, const std::string& start) override;
    std::string ChooseFolder(const std::string& title, const std::string& start) override;

    void ShowPicture(PictureMode mode) override;
    void Settle() override;
    // The wait requester's window.
    void OpenWaitWindow(const std::string& text, WindowId parent);
    void CloseWaitWindow();

    // Signal plumbing (public for the C callbacks).
    void Push(const Event& e);
    bool Quiet() const { return programmatic_ > 0 || modal_ > 0; }
    const StripPaint& strip() const { return strip_; }
    // The window of the last control or window event handed to the loop.
    WindowId LastEventWindow() const { return lastEventWindow_; }
    int menuBarHeight() const;

  private:
    // Marks widget changes made by the program, whose signals are no events.
    struct Programmatic {
        explicit Programmatic(GtkUi& ui) : ui_(ui) { ++ui_.programmatic_; }
        ~Programmatic() { --ui_.programmatic_; }
        GtkUi& ui_;
    };
    void BuildWindow(WindowId w);
    void BuildControl(const ControlDef& s);
    void BuildMenu(GtkWidget* vbox);
    GtkWidget* CanvasOf(ControlId c) const;
    GtkTreeModel* Model(ControlId c) const;
    std::string FileDialog(const std::string& title, const std::string& start, bool folder);

    std::vector<GtkWidget*> outer_;
    std::vector<GtkWidget*> inner_;
    // The bytes each entry and editor was last given (DisplayText shows them, BytesOfDisplay reads back).
    std::vector<std::string> shownBytes_;
    GtkWidget* windows_[2] = {nullptr, nullptr};
    GtkWidget* menuBar_ = nullptr;
    std::vector<std::pair<MenuId, GtkWidget*>> menuItems_;
    std::deque<Event> queue_;
    int programmatic_ = 0;
    WindowId lastEventWindow_ = WindowId::Main;
    int modal_ = 0;
    StripPaint strip_;
    guint timer_ = 0;
    GtkWidget* waitWindow_ = nullptr;
};

// The resource text compiled into the program: fixed font size, flat small buttons.
void ApplyResourceText();

}  // namespace sandock::gui
