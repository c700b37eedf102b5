#include "sandock/gui/tooltips.h"

namespace sandock::gui {

namespace {

std::string CommandTip(std::string_view verb) {
    return "Command to " + std::string(verb) +
           " a virtual machine of the vm-solution of your taste/decision - even if not natively supported by "
           "Sandock.\nYou can use %vmid% as replacement-token for the id of the virtual machine instance "
           "(only "
           "for VBox).";
}

std::vector<Tooltip> BuildTooltips() {
    const std::string& legend = TokenLegend();
    const std::string f1 = "\nPress [F1] for a preview.";
    const std::string preview = "Preview the script with replacements.";
    const std::string killStop =
        "A dirty bugfix for a seldom hanging-issue in the VBox commandline-tool. (for stopping the VM)";
    const std::string killRevert =
        "A dirty bugfix for a seldom hanging-issue in the VBox commandline-tool. (for reverting the VM)";
    using C = ControlId;
    return {
        // Main window
        {C::MainSource, "The source of the samples (usually some folder) or one specific sample."},
        {C::MainSourceChooser, "Click this button to open a file/path-selection-requester."},
        {C::MainPersistence,
         "Tells Sandock to stay persistent waiting for new samples to arrive and react to them."},
        {C::MainOverride, "Tells Sandock to not care about if a sample already got analyzed."},
        {C::MainAutoReset, "Tells Sandock to reset the configuration's state in the end of a scanrun."},
        {C::MainActual, "This shows you the actually focused sample."},
        {C::MainConfig, "Click here to open the configuration window of Sandock."},
        {C::MainReset,
         "Click this button if you want to reset all progress of the actual analysis.\nNote: Samples that "
         "have "
         "been already analyzed will be skipped."},
        {C::MainStart, "This button starts (or re-starts if stopped) the actual analysis."},
        {C::MainStop, "Click this to stop the actual analysis after the actual sample has been be finished."},
        {C::MainProgress, "This shows you the progress of the actual running (or stopped) analysis."},
        {C::MainDescription,
         "A short description that should explain the purpose of the actual run-configuration."},
        // "General Settings"
        {C::GenResults,
         "Tells Sandock which path to use as base-location. All returned resultfiles are moved there."},
        {C::GenTimestamp,
         "Tells Sandock to create a subfolder-structure according to the timestamp the scan started or use "
         "the "
         "results-directory as direct output-target without creating any subfolder-structure."},
        {C::GenFtp,
         "Tells Sandock which path to use for copying/moving files to/from to invoke/receive FTP transfers."},
        {C::GenSampleName,
         "A name that will override a sample's real name on the Proband. Customizing this is a way of "
         "hindering "
         "defense-methods based an sample-name-detection."},
        {C::GenVmSolution, "All supported virtual machine solutions. (Actually only VBox is supported)"},
        {C::GenVmInstance, "String which identifies the virtual machine that shall be used."},
        {C::GenStartCmd, CommandTip("start")},
        {C::GenStopCmd, CommandTip("stop")},
        {C::GenRevertCmd, CommandTip("revert")},
        {C::GenStartTimeout, "A safety-timeout in case of something goes wrong with starting."},
        {C::GenStopTimeout, "A safety-timeout in case of something goes wrong with stopping."},
        {C::GenRevertTimeout, "A safety-timeout in case of something goes wrong with reverting."},
        {C::GenKill1a, killStop},
        {C::GenKill1b, killStop},
        {C::GenKill1c,
         "A dirty bugfix For a seldom hanging-issue in the VBox commandline-tool. (for stopping the VM)"},
        {C::GenKill2a, killRevert},
        {C::GenKill2b, killRevert},
        {C::GenKill2c, killRevert},
        {C::GenVmChooser,
         "Click this button to open a vm-selection-requester. (only VBox is supported here)"},
        {C::GenFtpChooser, "Click this button to open a path-selection-requester."},
        {C::GenResultsChooser, "Click this button to open a path-selection-requester."},
        // "Researcher Scripting"
        {C::ResBefore,
         "A Unix-shellscript that is executed before the Proband (virtual machine guest) has been "
         "started.\n" +
             legend + f1},
        {C::ResWhile,
         "A Unix-shellscript that is (periodicly) executed while the Proband (virtual machine guest) "
         "runs.\n" +
             legend + f1},
        {C::ResAfter,
         "A Unix-shellscript that is executed after the Proband (virtual machine guest) has been stopped.\n" +
             legend + f1},
        {C::ResEvery, "The time after which the while-script gets executed periodicly."},
        {C::ResAfterZipping, "Defines if the after-script is invoked before zipping or after."},
        {C::ResBeforePreview, preview},
        {C::ResWhilePreview, preview},
        {C::ResAfterPreview, preview},
        // "Proband Scripting"
        {C::ProTools, "Files (programs) seperated by LF which shall be transferred to the Proband via FTP. "},
        {C::ProResults,
         "Files seperated by LF which shall be returned over FTP. Files put in [...] are being zipped after "
         "FTP-transfer."},
        {C::ProBefore,
         "A Windows-batchscript that is executed before the sample gets executed.\n\nPress [F1] for a "
         "preview."},
        {C::ProAfter,
         "A Windows-batchscript that is executed after the sample exited or the timeout triggered.\n\nPress "
         "[F1] "
         "for a preview."},
        {C::ProBeforePreview, preview},
        {C::ProAfterPreview, preview},
        // "Sample-Types"
        {C::TypList,
         "This is a list of all available sample-type definitions in the actual configuration. By clicking "
         "you "
         "can select one of them and see/modify its details.\nBy setting checkmarks the according "
         "sample-type "
         "definitions will be used in a scan-run."},
        {C::TypAdd, "Add a new sample-type definition."},
        {C::TypRemove, "Remove the actual sample-type definition."},
        {C::TypDownload,
         "Not available yet. In the future you will be able to download sample-type definitions directly "
         "from "
         "Velmor."},
        {C::TypName,
         "The name of this sample-type definition. This will also be a part of the names of the "
         "resultfiles."},
        {C::TypDescription, "Some text or comments describing the actual sample-type definition."},
        {C::TypOverride, "A suffix (extension) which will be used for the sample on the Proband's side."},
        {C::TypSuffix, "One or more suffixes (extensions) without '.' to match."},
        {C::TypFileTool,
         "The file-tool that shall be used. A custom file-tool must work analog the original."},
        {C::TypMatch, "A regular expression that has to match."},
        {C::TypNotMatch, "A regular expression that must not match."},
        {C::TypCpr, "Time in seconds after which the according sample will be cancelled."},
        {C::TypCpp, "Time in seconds the according sample has to run."},
        {C::TypPlus,
         "Additional time in seconds the according sample has to run if it exited by itself (only for "
         ".exe-samples)."},
        {C::TypScript,
         "A Windows-batchscript that is executed to run the according sample.\nYou can use %sample% as "
         "replacement-token for the sample and {...} for the means of 'content of'.\n\nPress [F1] for a "
         "preview."},
        {C::TypScriptPreview, preview},
    };
}

}  // namespace

const std::string& TokenLegend() {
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

const std::vector<Tooltip>& Tooltips() {
    static const std::vector<Tooltip> tips = BuildTooltips();
    return tips;
}

std::string_view TooltipMenuText(bool showTooltips) {
    return showTooltips ? "Disable tooltips" : "Enable tooltips";
}

}  // namespace sandock::gui
