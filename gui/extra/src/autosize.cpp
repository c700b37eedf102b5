/*
 * Keeps controls anchored and stretched as their window changes size. Each registered control gets
 * a record with factors fx, fy, fw and fh: on resize, a coordinate becomes its measured value plus
 * the window's growth since measurement times its factor, and a zero factor leaves the control's
 * current value. Records are measured on registration and again during any Resize while still
 * unmeasured; measuring also learns the offset between where a move lands and where the control
 * reports itself. All toolkit access goes through the host, and Registrations gives the fixed
 * factor table for both windows.
 */
#include "sandock/gui/autosize.h"

#include <cmath>

namespace sandock::gui::extra {

// Rounds to nearest with ties to even: 2.5 gives 2 and 3.5 gives 4, while -0.5 gives 0 (floor -1,
// fraction 0.5, -1 is odd so -1 + 1).
int RoundHalfEven(float v) {
    double f = std::floor(static_cast<double>(v));
    double frac = static_cast<double>(v) - f;
    if (frac > 0.5) return static_cast<int>(f + 1);
    if (frac < 0.5) return static_cast<int>(f);
    return std::fmod(f, 2.0) == 0 ? static_cast<int>(f) : static_cast<int>(f + 1);
}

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
    // The index maps a control handle to its record, and a handle registered twice gets two
    // entries.
    byControl_.emplace(control, it);
    // If measuring fails, the record stays uninitialised until a later Resize retries it.
    Initialise(*it);
}

bool Autosize::AllInitialised(Handle window) const {
    for (const AutosizeRecord& r : records_)
        if (r.window == window && !r.initialised) return false;
    return true;
}

bool Autosize::Initialise(AutosizeRecord& r) {
    Geometry g = host_.ControlGeometry(r.control);
    // A -1 coordinate is taken as not placed yet, and nothing is recorded.
    if (g.x == -1 || g.y == -1) return false;
    int W = 0, H = 0;
    host_.WindowInnerSize(r.window, W, H);
    // W0 and H0 stay the reference size for growth, while W1 and H1 track the size last applied.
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
    // Example: a control reports x 10, is moved to 10 and then reports 14, so dx is 4. The second
    // move goes to 6, which leaves it reporting 10 again.
    if (static_cast<float>(after.x) != r.x0 || static_cast<float>(after.y) != r.y0) {
        r.dx = static_cast<float>(after.x) - r.x0;
        r.dy = static_cast<float>(after.y) - r.y0;
    }
    host_.MoveControl(r.control, RoundHalfEven(r.x0 - r.dx), RoundHalfEven(r.y0 - r.dy));
    r.initialised = true;
    return true;
}

// After each erase the scan restarts from the beginning because the erased iterator cannot be
// advanced. The matching index entry is found among same-handle entries by comparing iterators.
void Autosize::Purge() {
    bool again = true;
    while (again) {
        again = false;
        for (auto it = records_.begin(); it != records_.end(); ++it) {
            if (host_.WindowExists(it->window) && host_.ControlExists(it->control)) continue;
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

void Autosize::Resize(WindowEvent event) {
    if (event == WindowEvent::Other) return;
    // The wait requester is started before any work and closed at the end, with one WaitUpdate per
    // record visited.
    host_.WaitStart(kResizeWaitText, kResizeWaitDelayMs);
    Purge();
    for (auto it = records_.begin(); it != records_.end();) {
        host_.WaitUpdate();
        AutosizeRecord& r = *it;
        // A vanished window or control triggers a full purge and a restart from the first record.
        // Records already resized are then skipped, because W and H equal W1 and H1.
        if (!host_.WindowExists(r.window) || !host_.ControlExists(r.control)) {
            Purge();
            it = records_.begin();
            continue;
        }
        int W = 0, H = 0;
        host_.WindowInnerSize(r.window, W, H);
        Geometry g = host_.ControlGeometry(r.control);
        if (!r.initialised) Initialise(r);
        // Skipped when still unmeasured, when the control is not placed, or when the window size
        // is unchanged since the last resize applied.
        if (!r.initialised || g.x == -1 || g.y == -1 || (W == r.W1 && H == r.H1)) {
            ++it;
            continue;
        }
        float x = static_cast<float>(g.x), y = static_cast<float>(g.y);
        float w = static_cast<float>(g.w), h = static_cast<float>(g.h);
        float growW = static_cast<float>(W - r.W0), growH = static_cast<float>(H - r.H0);
        // Example: with fx 0.5, x0 100, W0 800 and the window now 900, x = 100 + 100 * 0.5 = 150,
        // and the control is moved to 150 - dx.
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

constexpr float kHalf = 1.0f / 2.0f;
constexpr float kThird = 1.0f / 3.0f;
constexpr float kTwoThirds = 2.0f / 3.0f;
constexpr float kSixth = 1.0f / 6.0f;

}  // namespace

// Controls not listed here never move or resize. fx 1 keeps the right-hand gap and fw 1 takes all
// the growth. Thirds split vertical growth among three stacked editors: each gains a third of the
// height, and each next one moves down by a third.
const std::vector<Registration>& Registrations() {
    static const std::vector<Registration> table = {
        {Control::SampleSourceField, 0.0f, 0.0f, 1.0f, 0.0f},
        {Control::RunDescriptionField, 0.0f, 0.0f, 1.0f, 0.0f},
        {Control::ActualSampleField, 0.0f, 0.0f, 1.0f, 0.0f},
        {Control::UpperFrame, 0.0f, 0.0f, 1.0f, 0.0f},
        {Control::SampleSourceChooser, 1.0f, 0.0f, 0.0f, 0.0f},
        {Control::LowerFrame, 0.0f, 0.0f, 1.0f, 1.0f},
        {Control::LogList, 0.0f, 0.0f, 1.0f, 1.0f},
        {Control::ProgressBar, 0.0f, 0.0f, 1.0f, 0.0f},
        {Control::ConfigButton, 1.0f, 0.0f, 0.0f, 0.0f},
        {Control::CheckButton, 0.0f, 1.0f, 0.0f, 0.0f},
        {Control::CheckResultLabel, 0.0f, 1.0f, 1.0f, 0.0f},
        {Control::CloseButton, 1.0f, 1.0f, 0.0f, 0.0f},
        {Control::TabPanel, 0.0f, 0.0f, 1.0f, 1.0f},
        {Control::CprBeforeLabel, 0.0f, 0.0f, 1.0f, 0.0f},
        {Control::CprBeforePreview, 1.0f, 0.0f, 0.0f, 0.0f},
        {Control::CprBeforeEditor, 0.0f, 0.0f, 1.0f, kThird},
        {Control::CprWhileLabel, 0.0f, kThird, 1.0f, 0.0f},
        {Control::CprWhilePreview, 1.0f, kThird, 0.0f, 0.0f},
        {Control::CprWhileEditor, 0.0f, kThird, 1.0f, kThird},
        {Control::EveryLabel, 1.0f, kThird, 0.0f, 0.0f},
        {Control::EveryField, 1.0f, kThird, 0.0f, 0.0f},
        {Control::EverySecondsLabel, 1.0f, kThird, 0.0f, 0.0f},
        {Control::CprAfterLabel, 0.0f, kTwoThirds, 1.0f, 0.0f},
        {Control::CprAfterPreview, 1.0f, kTwoThirds, 0.0f, 0.0f},
        {Control::CprAfterEditor, 0.0f, kTwoThirds, 1.0f, kThird},
        {Control::AfterZippingBox, 1.0f, kTwoThirds, 0.0f, 0.0f},
        {Control::ToolsLabel, 0.0f, 0.0f, kHalf, 0.0f},
        {Control::ToolsEditor, 0.0f, 0.0f, kHalf, kThird},
        {Control::ResultsLabel, kHalf, 0.0f, kHalf, 0.0f},
        {Control::ResultsEditor, kHalf, 0.0f, kHalf, kThird},
        {Control::CppBeforeLabel, 0.0f, kThird, 1.0f, 0.0f},
        {Control::CppBeforePreview, 1.0f, kThird, 0.0f, 0.0f},
        {Control::CppBeforeEditor, 0.0f, kThird, 1.0f, kThird},
        {Control::CppAfterLabel, 0.0f, kTwoThirds, 1.0f, 0.0f},
        {Control::CppAfterPreview, 1.0f, kTwoThirds, 0.0f, 0.0f},
        {Control::CppAfterEditor, 0.0f, kTwoThirds, 1.0f, kThird},
        {Control::TypeFrame, 0.0f, 0.0f, kHalf, 1.0f},
        {Control::TypeList, 0.0f, 0.0f, kHalf, 1.0f},
        {Control::AddButton, 0.0f, 1.0f, kSixth, 0.0f},
        {Control::RemoveButton, kSixth, 1.0f, kSixth, 0.0f},
        {Control::DownloadButton, kThird, 1.0f, kSixth, 0.0f},
        {Control::GeneralFrame, kHalf, 0.0f, kHalf, 0.0f},
        {Control::TypeNameLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::TypeNameField, kHalf, 0.0f, kHalf, 0.0f},
        {Control::DescriptionLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::DescriptionField, kHalf, 0.0f, kHalf, 0.0f},
        {Control::OverrideSuffixLabel, 1.0f, 0.0f, 0.0f, 0.0f},
        {Control::OverrideSuffixField, 1.0f, 0.0f, 0.0f, 0.0f},
        {Control::FilterFrame, kHalf, 0.0f, kHalf, 0.0f},
        {Control::AndLabel, kHalf, 0.0f, kHalf, 0.0f},
        {Control::FileToolList, kHalf, 0.0f, kHalf, 0.0f},
        {Control::RegexEquIcon, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::RegexNotIcon, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::RegexEquField, kHalf, 0.0f, kHalf, 0.0f},
        {Control::RegexNotField, kHalf, 0.0f, kHalf, 0.0f},
        {Control::SuffixLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::SuffixEditor, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::CprLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::CppLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::CprSecondsLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::PlusLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::PlusSecondsLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::CprField, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::CppField, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::PlusField, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::TimingFrame, kHalf, 0.0f, kHalf, 0.0f},
        {Control::CppSecondsLabel, kHalf, 0.0f, 0.0f, 0.0f},
        {Control::ScriptLabel, kHalf, 0.0f, kHalf, 0.0f},
        {Control::ScriptPreview, 1.0f, 0.0f, 0.0f, 0.0f},
        {Control::ScriptEditor, kHalf, 0.0f, kHalf, 1.0f},
    };
    return table;
}

}  // namespace sandock::gui::extra
