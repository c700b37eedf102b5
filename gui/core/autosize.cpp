/*
 * Keeps controls anchored while their windows grow or shrink. Each registered control carries four
 * fractions that say how much of the window's width and height growth goes to its x, y, width and
 * height. Register stores the control's first geometry and window size through Initialise, which
 * also measures how far a move request lands from the reported position. Resize recomputes every
 * record from that first geometry and moves the control through the host. Purge drops records
 * whose window or control no longer exists and keeps the control index in step with the record
 * list, and Registrations holds the fixed fractions of the program's resizable controls.
 */
#include "sandock/gui/autosize.h"

#include <cmath>

namespace sandock::gui {

int RoundHalfEven(float v) {
    double f = std::floor(static_cast<double>(v));
    double frac = static_cast<double>(v) - f;
    if (frac > 0.5) return static_cast<int>(f + 1);
    if (frac < 0.5) return static_cast<int>(f);
    return std::fmod(f, 2.0) == 0 ? static_cast<int>(f) : static_cast<int>(f + 1);
}

// The record is appended, then indexed under its control by an iterator to it; Purge uses
// equal_range, so one control may have several records. The result of Initialise is ignored here:
// a control not yet placed stays uninitialised and Resize retries it.
void Autosize::Register(Handle window, Handle control, float fx, float fy, float fw, float fh) {
    AutosizeRecord r;
    r.window = window;
    r.control = control;
    r.fx = fx;
    r.fy = fy;
    r.fw = fw;
    r.fh = fh;
    records_.push_back(r);
    auto it = std::prev(records_.end());
    byControl_.emplace(control, it);
    Initialise(*it);
}

// True when no record of the window is still uninitialised, which includes a window with no
// records at all.
bool Autosize::AllInitialised(Handle window) const {
    for (const AutosizeRecord& r : records_)
        if (r.window == window && !r.initialised) return false;
    return true;
}

// Returns false and leaves the record uninitialised while the host reports x or y as -1, that is,
// before the control has a position.
bool Autosize::Initialise(AutosizeRecord& r) {
    Geometry g = host_.ControlGeometry(r.control);
    if (g.x == -1 || g.y == -1) return false;
    int W = 0, H = 0;
    host_.WindowInnerSize(r.window, W, H);
    // W0/H0 keep the size that all later growth is measured from; W1/H1 hold the size last
    // applied, which lets Resize skip windows whose size has not changed.
    r.W0 = r.W1 = W;
    r.H0 = r.H1 = H;
    r.x0 = static_cast<float>(g.x);
    r.y0 = static_cast<float>(g.y);
    r.w0 = static_cast<float>(g.w);
    r.h0 = static_cast<float>(g.h);
    // Where a move request lands can differ from where the control reports itself (for example by the
    // offset of a container); measure that once so later moves land where they are meant to.
    host_.MoveControl(r.control, RoundHalfEven(r.x0), RoundHalfEven(r.y0));
    host_.DrainEvents();
    Geometry after = host_.ControlGeometry(r.control);
    // dx and dy are written only when the control lands somewhere else. For example, reported x 10
    // that lands at 14 gives dx 4.
    if (static_cast<float>(after.x) != r.x0 || static_cast<float>(after.y) != r.y0) {
        r.dx = static_cast<float>(after.x) - r.x0;
        r.dy = static_cast<float>(after.y) - r.y0;
    }
    // Moving to the reported position minus the offset puts the control back where it reported
    // itself; in the example above the request is for x 6, which lands at 10.
    host_.MoveControl(r.control, RoundHalfEven(r.x0 - r.dx), RoundHalfEven(r.y0 - r.dy));
    r.initialised = true;
    return true;
}

// Each erase invalidates the loop iterator, so the scan restarts from the first record after every
// removal and ends only when a full pass removes nothing.
void Autosize::Purge() {
    bool again = true;
    while (again) {
        again = false;
        for (auto it = records_.begin(); it != records_.end(); ++it) {
            if (host_.WindowExists(it->window) && host_.ControlExists(it->control)) continue;
            // Only the index entry that points at this record is erased, so other records of the
            // same control keep their entries.
            auto range = byControl_.equal_range(it->control);
            for (auto m = range.first; m != range.second; ++m) {
                if (m->second == it) {
                    byControl_.erase(m);
                    break;
                }
            }
            records_.erase(it);
            again = true;
            break;
        }
    }
}

// A None event changes nothing. Otherwise the host's wait display is opened with the delay,
// updated once per record and closed at the end.
void Autosize::Resize(WindowEvent event) {
    if (event == WindowEvent::None) return;
    host_.WaitStart(kResizeWaitText, kResizeWaitDelayMs);
    Purge();
    for (auto it = records_.begin(); it != records_.end();) {
        host_.WaitUpdate();
        AutosizeRecord& r = *it;
        // A window or control can vanish during the loop. Purging and starting again is cheap,
        // because records already handled have W1/H1 equal to the current size and are skipped on
        // the second pass.
        if (!host_.WindowExists(r.window) || !host_.ControlExists(r.control)) {
            Purge();
            it = records_.begin();
            continue;
        }
        int W = 0, H = 0;
        host_.WindowInnerSize(r.window, W, H);
        Geometry g = host_.ControlGeometry(r.control);
        if (!r.initialised) Initialise(r);
        // Records that are still unplaced, that report a -1 position, or whose window size equals
        // the last one applied are left as they are.
        if (!r.initialised || g.x == -1 || g.y == -1 || (W == r.W1 && H == r.H1)) {
            ++it;
            continue;
        }
        float x = static_cast<float>(g.x), y = static_cast<float>(g.y);
        float w = static_cast<float>(g.w), h = static_cast<float>(g.h);
        // Growth is always measured from the first size, so repeated resizes do not add up
        // rounding errors. For example, fy = 1/3 with the height going from 540 to 690 gives growH
        // 150 and y = y0 + 50.
        float growW = static_cast<float>(W - r.W0), growH = static_cast<float>(H - r.H0);
        // A zero fraction keeps the control's current value for that coordinate instead of its
        // first one.
        if (r.fx != 0) x = r.x0 + growW * r.fx;
        if (r.fw != 0) w = r.w0 + growW * r.fw;
        if (r.fy != 0) y = r.y0 + growH * r.fy;
        if (r.fh != 0) h = r.h0 + growH * r.fh;
        host_.MoveResizeControl(r.control, RoundHalfEven(x - r.dx), RoundHalfEven(y - r.dy), RoundHalfEven(w),
                                RoundHalfEven(h));
        r.W1 = W;
        r.H1 = H;
        ++it;
    }
    host_.WaitClose();
}

namespace {

// Shares of window growth, so that side-by-side or stacked controls split the extra space between
// them.
constexpr float kHalf = 1.0f / 2.0f;
constexpr float kThird = 1.0f / 3.0f;
constexpr float kTwoThirds = 2.0f / 3.0f;
constexpr float kSixth = 1.0f / 6.0f;

}  // namespace

// Built once on first use and returned by reference. Read in Register's order (fx, fy, fw, fh),
// the three stacked Res editors take a third of the height growth each, starting at 0, 1/3 and
// 2/3. The Typ buttons start at 0, 1/6 and 1/3, each 1/6 wide, so together they span TypList's
// half of the width.
const std::vector<Registration>& Registrations() {
    static const std::vector<Registration> table = {
        {ControlId::MainSource, 0.0f, 0.0f, 1.0f, 0.0f},
        {ControlId::MainDescription, 0.0f, 0.0f, 1.0f, 0.0f},
        {ControlId::MainActual, 0.0f, 0.0f, 1.0f, 0.0f},
        {ControlId::MainUpperFrame, 0.0f, 0.0f, 1.0f, 0.0f},
        {ControlId::MainSourceChooser, 1.0f, 0.0f, 0.0f, 0.0f},
        {ControlId::MainLowerFrame, 0.0f, 0.0f, 1.0f, 1.0f},
        {ControlId::MainLog, 0.0f, 0.0f, 1.0f, 1.0f},
        {ControlId::MainProgress, 0.0f, 0.0f, 1.0f, 0.0f},
        {ControlId::MainConfig, 1.0f, 0.0f, 0.0f, 0.0f},
        {ControlId::CfgCheck, 0.0f, 1.0f, 0.0f, 0.0f},
        {ControlId::CfgCheckResult, 0.0f, 1.0f, 1.0f, 0.0f},
        {ControlId::CfgClose, 1.0f, 1.0f, 0.0f, 0.0f},
        {ControlId::CfgTabs, 0.0f, 0.0f, 1.0f, 1.0f},
        {ControlId::ResBeforeLabel, 0.0f, 0.0f, 1.0f, 0.0f},
        {ControlId::ResBeforePreview, 1.0f, 0.0f, 0.0f, 0.0f},
        {ControlId::ResBefore, 0.0f, 0.0f, 1.0f, kThird},
        {ControlId::ResWhileLabel, 0.0f, kThird, 1.0f, 0.0f},
        {ControlId::ResWhilePreview, 1.0f, kThird, 0.0f, 0.0f},
        {ControlId::ResWhile, 0.0f, kThird, 1.0f, kThird},
        {ControlId::ResEveryLabel, 1.0f, kThird, 0.0f, 0.0f},
        {ControlId::ResEvery, 1.0f, kThird, 0.0f, 0.0f},
        {ControlId::ResEverySLabel, 1.0f, kThird, 0.0f, 0.0f},
        {ControlId::ResAfterLabel, 0.0f, kTwoThirds, 1.0f, 0.0f},
        {ControlId::ResAfterPreview, 1.0f, kTwoThirds, 0.0f, 0.0f},
        {ControlId::ResAfter, 0.0f, kTwoThirds, 1.0f, kThird},
        {ControlId::ResAfterZipping, 1.0f, kTwoThirds, 0.0f, 0.0f},
        {ControlId::ProToolsLabel, 0.0f, 0.0f, kHalf, 0.0f},
        {ControlId::ProTools, 0.0f, 0.0f, kHalf, kThird},
        {ControlId::ProResultsLabel, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::ProResults, kHalf, 0.0f, kHalf, kThird},
        {ControlId::ProBeforeLabel, 0.0f, kThird, 1.0f, 0.0f},
        {ControlId::ProBeforePreview, 1.0f, kThird, 0.0f, 0.0f},
        {ControlId::ProBefore, 0.0f, kThird, 1.0f, kThird},
        {ControlId::ProAfterLabel, 0.0f, kTwoThirds, 1.0f, 0.0f},
        {ControlId::ProAfterPreview, 1.0f, kTwoThirds, 0.0f, 0.0f},
        {ControlId::ProAfter, 0.0f, kTwoThirds, 1.0f, kThird},
        {ControlId::TypSelectFrame, 0.0f, 0.0f, kHalf, 1.0f},
        {ControlId::TypList, 0.0f, 0.0f, kHalf, 1.0f},
        {ControlId::TypAdd, 0.0f, 1.0f, kSixth, 0.0f},
        {ControlId::TypRemove, kSixth, 1.0f, kSixth, 0.0f},
        {ControlId::TypDownload, kThird, 1.0f, kSixth, 0.0f},
        {ControlId::TypGeneralFrame, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypNameLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypName, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypDescriptionLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypDescription, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypOverrideLabel, 1.0f, 0.0f, 0.0f, 0.0f},
        {ControlId::TypOverride, 1.0f, 0.0f, 0.0f, 0.0f},
        {ControlId::TypFilterFrame, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypAndLabel, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypFileTool, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypMatchIcon, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypNotMatchIcon, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypMatch, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypNotMatch, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypSuffixLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypSuffix, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypCprLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypCppLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypCprSLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypPlusLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypPlusSLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypCpr, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypCpp, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypPlus, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypTimingFrame, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypCppSLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {ControlId::TypScriptLabel, kHalf, 0.0f, kHalf, 0.0f},
        {ControlId::TypScriptPreview, 1.0f, 0.0f, 0.0f, 0.0f},
        {ControlId::TypScript, kHalf, 0.0f, kHalf, 1.0f},
    };
    return table;
}

}  // namespace sandock::gui
