// "Check" of the configuration window: the checks of profile_check.cpp over the values shown, the result
// and the control at fault painted.
#include "sandock/gui/app.h"
#include "sandock/gui/profile_check.h"
#include "sandock/worker_instance.h"

namespace sandock::gui {

namespace {

using C = ControlId;

// Converts the named colour through ColourOf and sets it as the control's text colour.
void Paint(View& view, ControlId c, TextColour colour) {
    Rgb rgb = ColourOf(colour);
    view.SetTextColour(c, rgb.r, rgb.g, rgb.b);
}

}  // namespace

bool GuiApp::Check() {
    // Every control a check can mark is reset first, so a red mark from an earlier failed check
    // does not linger after a later check passes.
    for (ControlId c : CheckResetControls()) Paint(view_, c, TextColour::Black);
    // The values come from the controls as shown, not from the saved profile, so edits that are
    // not yet saved get checked too.
    CheckInput in;
    in.types = state_.sampleTypes;
    in.toolsText = view_.Text(C::ProTools);
    in.resultsText = view_.Text(C::ProResults);
    in.beforeSampleText = view_.Text(C::ProBefore);
    in.afterSampleText = view_.Text(C::ProAfter);
    in.ftpPath = view_.Text(C::GenFtp);
    in.resultsDirectory = view_.Text(C::GenResults);
    in.sampleName = view_.Text(C::GenSampleName);
    in.vmInstance = view_.Text(C::GenVmInstance);
    in.startCommand = view_.Text(C::GenStartCmd);
    in.stopCommand = view_.Text(C::GenStopCmd);
    in.revertCommand = view_.Text(C::GenRevertCmd);
    // Accumulated with |=, so killAllOn is true when any of the six boxes is checked.
    for (ControlId c : {C::GenKill1a, C::GenKill1b, C::GenKill1c, C::GenKill2a, C::GenKill2b, C::GenKill2c})
        in.killAllOn |= view_.Checked(c);
    // True only when a worker runs on the host that is not the current profile's own.
    in.otherWorkerRuns =
        WorkerRunsOnHost() && !services_.isWorkerRunning(state_.profileDirectory, state_.currentProfile);
    CheckResult r = RunProfileCheck(in);
    if (r.ok) {
        Paint(view_, ControlId::CfgCheckResult, TextColour::Green);
    } else {
        // A failure may name no control; then only the result label turns red.
        if (r.marked) Paint(view_, *r.marked, TextColour::Red);
        Paint(view_, ControlId::CfgCheckResult, TextColour::Red);
    }
    view_.SetText(C::CfgCheckResult, r.label);
    return r.ok;
}

}  // namespace sandock::gui
