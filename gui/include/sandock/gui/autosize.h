// AutosizeGadget: proportional resizing of fixed-position controls. Every registered control gets four
// factors that say which share of the window's growth its x, y, width and height take; after each
// size-related window event the controls are placed anew from their initial geometry, so rounding never
// accumulates and shrinking back restores the initial layout exactly.
#pragma once

#include <cstdint>
#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sandock/gui/view.h"

namespace sandock::gui {

using Handle = std::uintptr_t;  // identity of a window or control (the widget pointer in the window code)

struct Geometry {
    int x = -1, y = -1, w = 0, h = 0;  // x or y of -1: the control is not placed yet
};

// What the resizing needs from the toolkit.
class AutosizeHost {
  public:
    virtual ~AutosizeHost() = default;
    virtual bool WindowExists(Handle window) = 0;
    virtual bool ControlExists(Handle control) = 0;
    virtual Geometry ControlGeometry(Handle control) = 0;
    virtual void WindowInnerSize(Handle window, int& w, int& h) = 0;
    virtual void MoveControl(Handle control, int x, int y) = 0;  // size unchanged
    virtual void MoveResizeControl(Handle control, int x, int y, int w, int h) = 0;
    // Takes and drops every pending window event of the application.
    virtual void DrainEvents() = 0;
    // The wait requester.
    virtual void WaitStart(std::string_view text, int delayMs) = 0;
    virtual void WaitUpdate() = 0;
    virtual void WaitClose() = 0;
};

inline constexpr std::string_view kResizeWaitText = "Managing dynamic resizing ...";
inline constexpr int kResizeWaitDelayMs = 500;

struct AutosizeRecord {
    Handle window = 0;
    Handle control = 0;
    float fx = 0, fy = 0, fw = 0, fh = 0;
    bool initialised = false;
    float x0 = 0, y0 = 0, w0 = 0, h0 = 0;
    int W0 = 0, H0 = 0;
    int W1 = 0, H1 = 0;
    float dx = 0, dy = 0;
};

// Rounds to the nearest integer, halves to the even neighbour.
int RoundHalfEven(float v);

class Autosize {
  public:
    explicit Autosize(AutosizeHost& host) : host_(host) {}

    void Register(Handle window, Handle control, float fx, float fy, float fw, float fh);
    bool AllInitialised(Handle window) const;
    void Resize(WindowEvent event);

    const std::list<AutosizeRecord>& records() const { return records_; }

  private:
    bool Initialise(AutosizeRecord& r);
    void Purge();

    AutosizeHost& host_;
    std::list<AutosizeRecord> records_;
    std::unordered_multimap<Handle, std::list<AutosizeRecord>::iterator> byControl_;
};

struct Registration {
    ControlId control;
    float fx, fy, fw, fh;
};
// The registrations made at start-up, in order; the factors are 32-bit floats (1/3 is 0.33333334).
const std::vector<Registration>& Registrations();

}  // namespace sandock::gui
