// The automatic resizing of the windows: the layout table's resize shares handed to Autosize
// (autosize.cpp) over the view.
#include "sandock/gui/app.h"

namespace sandock::gui {

namespace {

using C = ControlId;

Handle WindowHandle(WindowId w) {
    return static_cast<Handle>(w) + 1;
}
WindowId WindowOfHandle(Handle h) {
    return static_cast<WindowId>(h - 1);
}
Handle ControlHandle(ControlId c) {
    return static_cast<Handle>(c) + 1;
}
ControlId ControlOfHandle(Handle h) {
    return static_cast<ControlId>(h - 1);
}

// The resizing's view of the windows.
class ResizeHost : public AutosizeHost {
  public:
    explicit ResizeHost(GuiApp& app) : app_(app) {}
    // Both windows live as long as the program, and so do their controls.
    bool WindowExists(Handle w) override {
        return w == WindowHandle(WindowId::Main) || w == WindowHandle(WindowId::Config);
    }
    bool ControlExists(Handle c) override {
        return ControlOfHandle(c) > ControlId::None && ControlOfHandle(c) < ControlId::Count;
    }
    Geometry ControlGeometry(Handle c) override {
        Rect r = app_.view().Geometry(ControlOfHandle(c));
        return Geometry{r.x, r.y, r.w, r.h};
    }
    void WindowInnerSize(Handle w, int& W, int& H) override {
        Size s = app_.view().InnerSize(WindowOfHandle(w));
        W = s.w;
        H = s.h;
    }
    void MoveControl(Handle c, int x, int y) override {
        Rect r = app_.view().Geometry(ControlOfHandle(c));
        app_.view().SetGeometry(ControlOfHandle(c), Rect{x, y, r.w, r.h});
    }
    void MoveResizeControl(Handle c, int x, int y, int w, int h) override {
        app_.view().SetGeometry(ControlOfHandle(c), Rect{x, y, w, h});
    }
    // The toolkit finishes its layout work; input that arrives meanwhile (a close request, a click) stays
    // queued for the loop instead of being dropped.
    void DrainEvents() override { app_.view().Settle(); }
    void WaitStart(std::string_view text, int delayMs) override {
        app_.waitRequester().Start(std::string(text), delayMs, static_cast<int>(WindowId::Config));
    }
    void WaitUpdate() override { app_.waitRequester().Update(false); }
    void WaitClose() override { app_.waitRequester().Close(); }

  private:
    GuiApp& app_;
};

}  // namespace

void GuiApp::StartResizing() {
    // The main window has just been shown; let the toolkit place its controls so they can be measured.
    gui_.view.Settle();
    autosizeHost_ = std::make_unique<ResizeHost>(*this);
    autosize_ = std::make_unique<Autosize>(*autosizeHost_);
    for (const Registration& r : Registrations())
        autosize_->Register(WindowHandle(Def(r.control).window), ControlHandle(r.control), r.fx, r.fy, r.fw,
                            r.fh);
}

void GuiApp::Resize(const Event& event) {
    if (!autosize_) return;
    // Only size-related window events move anything (and only they can initialise records).
    if (event.kind != EventKind::Window || event.windowSub == WindowEvent::None) return;
    const WindowEvent we = event.windowSub;
    // Such an event arrives before the toolkit has laid out the window anew; let it catch up so the new
    // inner size is seen now and not only at the next event.
    gui_.view.Settle();
    if (!autosize_->AllInitialised(WindowHandle(WindowId::Config))) {
        // Initialising takes and drops every pending event, so the window must neither change its size
        // nor take input meanwhile.
        Size s = gui_.view.InnerSize(WindowId::Config);
        gui_.view.SetSizeBounds(WindowId::Config, s.w, s.h, s.w, s.h);
        for (ControlId c : {C::CfgTabs, C::CfgCheck, C::CfgClose}) gui_.view.SetEnabled(c, false);
        autosize_->Resize(we);
        for (ControlId c : {C::CfgTabs, C::CfgCheck, C::CfgClose}) gui_.view.SetEnabled(c, true);
        gui_.view.SetSizeBounds(WindowId::Config, 800, 540, 2000, 2000);
    } else {
        autosize_->Resize(we);
    }
}

}  // namespace sandock::gui
