/*
 * Builds the fixed table that pairs each control with its tooltip text, plus the shared
 * replacement-token legend and the menu text for switching tooltips. BuildTooltips composes the
 * entries once from a few shared strings. Tooltips caches that table in a function-local static
 * and hands out references to it. TokenLegend does the same for the legend that the researcher
 * script editors embed. Lookups scan the table by control, and the tests require each control to
 * appear once with non-empty text.
 */
#include "sandock/gui/tooltips.h"

namespace sandock::gui::extra {

namespace {

// Shared by the start, stop and revert command fields, which differ only in the verb; "stop"
// yields a text beginning "Command to stop a virtual machine".
std::string CommandTip(std::string_view verb) {
    return "Command to " + std::string(verb) +
           " a virtual machine of the vm-solution of your taste/decision - even if not natively supported by "
           "Sandock.\nYou can use %vmid% as replacement-token for the id of the virtual machine instance "
           "(only "
           "for VBox).";
}

// Entries are grouped by window and tab as the inline comments name them. That order only decides
// the order Tooltips returns, and a lookup by control does not depend on it.
std::vector<Tooltip> BuildTooltips() {
    // A reference to the function-local static in TokenLegend, valid for the whole run of the
    // program, so nothing is copied until it is concatenated.
    const std::string& legend = TokenLegend();
    // Appended after the legend for the three researcher editors. The legend ends with a newline,
    // so this leading newline leaves a blank line before the hint. The proband editors spell out
    // their own "\n\nPress [F1]..." instead.
    const std::string f1 = "\nPress [F1] for a preview.";
    // One text for all six preview buttons.
    const std::string preview = "Preview the script with replacements.";
    // Used by Killall1a and Killall1b. Killall1c carries its own literal, which differs in the
    // capital of "For" that the tests check, so swapping this string in would change its text.
    const std::string killStop =
        "A dirty bugfix for a seldom hanging-issue in the VBox commandline-tool. (for stopping the VM)";
    // Used by all three Killall2 controls.
    const std::string killRevert =
        "A dirty bugfix for a seldom hanging-issue in the VBox commandline-tool. (for reverting the VM)";
    using C = Control;
    // Each braced pair is a Tooltip of control and text. The researcher editor texts end in "\n",
    // and the legend after them starts with "\n", which gives one blank line between the
    // description and the token list.
    return {
        // Main window
        {C::SampleSourceField, "The source of the samples (usually some folder) or one specific sample."},
        {C::SampleSourceChooser, "Click this button to open a file/path-selection-requester."},
        {C::PersistenceBox,
         "Tells Sandock to stay persistent waiting for new samples to arrive and react to them."},
        {C::OverrideBox, "Tells Sandock to not care about if a sample already got analyzed."},
        {C::AutoResetBox, "Tells Sandock to reset the configuration's state in the end of a scanrun."},
        {C::ActualSampleField, "This shows you the actually focused sample."},
        {C::ConfigButton, "Click here to open the configuration window of Sandock."},
        {C::ResetButton,
         "Click this button if you want to reset all progress of the actual analysis.\nNote: Samples that "
         "have "
         "been already analyzed will be skipped."},
        {C::StartButton, "This button starts (or re-starts if stopped) the actual analysis."},
        {C::StopButton,
         "Click this to stop the actual analysis after the actual sample has been be finished."},
        {C::ProgressBar, "This shows you the progress of the actual running (or stopped) analysis."},
        {C::RunDescriptionField,
         "A short description that should explain the purpose of the actual run-configuration."},
        // "General Settings"
        {C::ResultsDirField,
         "Tells Sandock which path to use as base-location. All returned resultfiles are moved there."},
        {C::TimestampBox,
         "Tells Sandock to create a subfolder-structure according to the timestamp the scan started or use "
         "the "
         "results-directory as direct output-target without creating any subfolder-structure."},
        {C::FtpField,
         "Tells Sandock which path to use for copying/moving files to/from to invoke/receive FTP transfers."},
        {C::SampleNameField,
         "A name that will override a sample's real name on the Proband. Customizing this is a way of "
         "hindering "
         "defense-methods based an sample-name-detection."},
        {C::VmSolutionList, "All supported virtual machine solutions. (Actually only VBox is supported)"},
        {C::VmInstanceField, "String which identifies the virtual machine that shall be used."},
        {C::StartCommandField, CommandTip("start")},
        {C::StopCommandField, CommandTip("stop")},
        {C::RevertCommandField, CommandTip("revert")},
        {C::StartTimeoutField, "A safety-timeout in case of something goes wrong with starting."},
        {C::StopTimeoutField, "A safety-timeout in case of something goes wrong with stopping."},
        {C::RevertTimeoutField, "A safety-timeout in case of something goes wrong with reverting."},
        {C::Killall1a, killStop},
        {C::Killall1b, killStop},
        {C::Killall1c,
         "A dirty bugfix For a seldom hanging-issue in the VBox commandline-tool. (for stopping the VM)"},
        {C::Killall2a, killRevert},
        {C::Killall2b, killRevert},
        {C::Killall2c, killRevert},
        {C::VmChooser, "Click this button to open a vm-selection-requester. (only VBox is supported here)"},
        {C::FtpChooser, "Click this button to open a path-selection-requester."},
        {C::ResultsDirChooser, "Click this button to open a path-selection-requester."},
        // "Researcher Scripting"
        {C::CprBeforeEditor,
         "A Unix-shellscript that is executed before the Proband (virtual machine guest) has been "
         "started.\n" +
             legend + f1},
        {C::CprWhileEditor,
         "A Unix-shellscript that is (periodicly) executed while the Proband (virtual machine guest) "
         "runs.\n" +
             legend + f1},
        {C::CprAfterEditor,
         "A Unix-shellscript that is executed after the Proband (virtual machine guest) has been stopped.\n" +
             legend + f1},
        {C::EveryField, "The time after which the while-script gets executed periodicly."},
        {C::AfterZippingBox, "Defines if the after-script is invoked before zipping or after."},
        {C::CprBeforePreview, preview},
        {C::CprWhilePreview, preview},
        {C::CprAfterPreview, preview},
        // "Proband Scripting"
        {C::ToolsEditor,
         "Files (programs) seperated by LF which shall be transferred to the Proband via FTP. "},
        {C::ResultsEditor,
         "Files seperated by LF which shall be returned over FTP. Files put in [...] are being zipped after "
         "FTP-transfer."},
        {C::CppBeforeEditor,
         "A Windows-batchscript that is executed before the sample gets executed.\n\nPress [F1] for a "
         "preview."},
        {C::CppAfterEditor,
         "A Windows-batchscript that is executed after the sample exited or the timeout triggered.\n\nPress "
         "[F1] "
         "for a preview."},
        {C::CppBeforePreview, preview},
        {C::CppAfterPreview, preview},
        // "Sample-Types"
        {C::TypeList,
         "This is a list of all available sample-type definitions in the actual configuration. By clicking "
         "you "
         "can select one of them and see/modify its details.\nBy setting checkmarks the according "
         "sample-type "
         "definitions will be used in a scan-run."},
        {C::AddButton, "Add a new sample-type definition."},
        {C::RemoveButton, "Remove the actual sample-type definition."},
        {C::DownloadButton,
         "Not available yet. In the future you will be able to download sample-type definitions directly "
         "from "
         "Velmor."},
        {C::TypeNameField,
         "The name of this sample-type definition. This will also be a part of the names of the "
         "resultfiles."},
        {C::DescriptionField, "Some text or comments describing the actual sample-type definition."},
        {C::OverrideSuffixField,
         "A suffix (extension) which will be used for the sample on the Proband's side."},
        {C::SuffixEditor, "One or more suffixes (extensions) without '.' to match."},
        {C::FileToolList,
         "The file-tool that shall be used. A custom file-tool must work analog the original."},
        {C::RegexEquField, "A regular expression that has to match."},
        {C::RegexNotField, "A regular expression that must not match."},
        {C::CprField, "Time in seconds after which the according sample will be cancelled."},
        {C::CppField, "Time in seconds the according sample has to run."},
        {C::PlusField,
         "Additional time in seconds the according sample has to run if it exited by itself (only for "
         ".exe-samples)."},
        {C::ScriptEditor,
         "A Windows-batchscript that is executed to run the according sample.\nYou can use %sample% as "
         "replacement-token for the sample and {...} for the means of 'content of'.\n\nPress [F1] for a "
         "preview."},
        {C::ScriptPreview, preview},
    };
}

}  // namespace

// Lists the four tokens that the researcher preview replaces. It starts and ends with a newline,
// and the editor tooltips rely on that for their spacing.
const std::string& TokenLegend() {
    // Initialized once, on first use, with the thread-safe initialization the language guarantees
    // for function-local statics.
    static const std::string legend =
        "\nYou can use replacement-tokens to have full flexibility with scripting. Usable replacement-tokens "
        "are:\n"
        "%md5% ............ The md5sum of the actual sample\n"
        "%sample% ......... The beginning of the result-filename excluding the specific result-filenames you "
        "defined to be returned.\n"
        "%samplesource% ... The string (path) you entered as samplesource.\n"
        "%results% ........ The string (path) you entered as results-folder.\n";
    return legend;
}

// The table is built on the first call only; later calls return the same vector, so references
// into it stay valid.
const std::vector<Tooltip>& Tooltips() {
    static const std::vector<Tooltip> tips = BuildTooltips();
    return tips;
}

// The text names the action the menu item would take: while tooltips are shown, it offers to
// disable them.
std::string_view TooltipMenuText(bool showTooltips) {
    return showTooltips ? "Disable tooltips" : "Enable tooltips";
}

}  // namespace sandock::gui::extra
