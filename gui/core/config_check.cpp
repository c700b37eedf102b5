// "Check" of the configuration window: the checks of profile_check.cpp over the values shown, the result
// and the control at fault painted.
#include "sandock/gui/config_check.h"

#include "sandock/gui/profile_check.h"
#include "sandock/worker_instance.h"

namespace sandock::gui {

namespace {

using C = ControlId;

void Paint(View& view, ControlId c, TextColour colour) {
    Rgb rgb = ColourOf(colour);
    view.SetTextColour(c, rgb.r, rgb.g, rgb.b);
}

}  // namespace

// Claims every event of the check button but runs the check only on a click. Returning true ends
// the controller chain in GuiApp::ControlHandler, so no later controller sees the button.
bool ConfigCheck::HandleControl(const Event& event) {
    if (event.control != C::CfgCheck) return false;
    if (event.sub == ControlEvent::Clicked) Check();
    return true;
}

bool ConfigCheck::Check() {
    // Resets every control a check can mark to black first, so a red mark left by an earlier
    // failure disappears once that problem is fixed.
    for (ControlId c : CheckResetControls()) Paint(gui_.view, c, TextColour::Black);
    // Filled from the controls' current text rather than the saved profile, so unsaved edits are
    // checked.
    CheckInput in;
    in.types = gui_.state.sampleTypes;
    in.toolsText = gui_.view.Text(C::ProTools);
    in.resultsText = gui_.view.Text(C::ProResults);
    in.beforeSampleText = gui_.view.Text(C::ProBefore);
    in.afterSampleText = gui_.view.Text(C::ProAfter);
    in.ftpPath = gui_.view.Text(C::GenFtp);
    in.resultsDirectory = gui_.view.Text(C::GenResults);
    in.sampleName = gui_.view.Text(C::GenSampleName);
    in.vmInstance = gui_.view.Text(C::GenVmInstance);
    in.startCommand = gui_.view.Text(C::GenStartCmd);
    in.stopCommand = gui_.view.Text(C::GenStopCmd);
    in.revertCommand = gui_.view.Text(C::GenRevertCmd);
    // Any one of the six checked boxes sets killAllOn.
    for (ControlId c : {C::GenKill1a, C::GenKill1b, C::GenKill1c, C::GenKill2a, C::GenKill2b, C::GenKill2c})
        in.killAllOn |= gui_.view.Checked(c);
    // Another worker counts only if a worker runs on the host and it is not the one of this
    // profile and directory.
    in.otherWorkerRuns = WorkerRunsOnHost() && !gui_.services.isWorkerRunning(gui_.state.profileDirectory,
                                                                              gui_.state.currentProfile);
    CheckResult r = RunProfileCheck(in);
    if (r.ok) {
        Paint(gui_.view, ControlId::CfgCheckResult, TextColour::Green);
    } else {
        // r.marked is optional; without it only the result label turns red.
        if (r.marked) Paint(gui_.view, *r.marked, TextColour::Red);
        Paint(gui_.view, ControlId::CfgCheckResult, TextColour::Red);
    }
    // The label is written whatever the outcome, and r.ok is returned so that callers can act on a
    // pass.
    gui_.view.SetText(C::CfgCheckResult, r.label);
    return r.ok;
}

}  // namespace sandock::gui
