// The window layouts of sandock-gui: one table that names every control of both windows with its kind,
// text and pixel geometry. The GTK layer builds the windows from it; the logic and the tests address
// controls only through these ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sandock::gui {

// The two top-level windows the table places controls in; every ControlDef and WindowDef carries
// one. Main holds the MainCanvas rows, Config holds the CfgCanvas, CfgTabs and page rows. In the
// table a control's parent always belongs to the same window as the control itself.
enum class WindowId { Main, Config };

// The widget each table row becomes. The kind also decides which columns of a row matter: text is
// a caption, frame title, tab title or column title depending on the kind. Spoken matters most for
// kinds that show no text of their own, such as entries, image buttons and check boxes with an
// empty text.
enum class Kind {
    // Only two rows have this kind, MainCanvas (790 x 320) and CfgCanvas (800 x 540). They are
    // also the only rows whose parent is None; every other control sits on one of them or on a
    // page below them.
    Fixed,        // a window's or tab page's pixel canvas
    // Frames take no children, so the controls drawn inside one name the canvas or page as parent
    // and are placed by coordinates alone. GenResultsFrame spans x 8 to 768 and y 8 to 68 on
    // PageGeneral, and GenResultsLabel at (18, 38) falls inside it only because of its numbers.
    // Moving a frame means moving those rows too.
    Frame,        // frame with optional title, no children of its own
    Label,        // left-aligned
    // The timeout labels use this so their text ends flush with the field below:
    // GenStartTimeoutLabel at x 608 with width 150 ends at 758, as does GenStartTimeout (698 +
    // 60).
    LabelRight,   // right-aligned
    // Used by CfgCheckResult, whose text is empty in the table, and by TypAndLabel between the two
    // regular expression fields.
    LabelCenter,  // centred
    Entry,        // one-line text field
    // The rows of this kind hold times in seconds: the three VM timeouts, ResEvery, TypCpr, TypCpp
    // and TypPlus. FieldNumber in input_text.h reads such text as a number clamped to 32 bits.
    NumEntry,     // one-line field that accepts typed digits only
    // The three main action buttons are 30 pixels high but start only 29 apart (y 194, 223, 252),
    // so each overlaps the next by one pixel. MainConfig is a tall 60 x 170 button to the right of
    // the upper frame.
    Button,
    // Every row of this kind is a preview button at x 748 with a 16 x 16 rect, placed just above
    // the editor it belongs to. 748 + 16 = 764 stays within those editors, which end at x 768 (8 +
    // 760, or 218 + 550 for TypScript).
    ImageButton,  // 16 x 16 picture button
    // Only TypMatchIcon and TypNotMatchIcon use this kind. Having no text, they get their
    // accessible names "must match" and "must not match" from the spoken column.
    Image,        // 16 x 16 picture
    // GenKill1a, GenKill1b and GenKill1c are 15-pixel boxes with an empty text, and their spoken
    // column names them for screen readers. The visible label of each pair comes from the GenKill2
    // box placed 20 pixels to its right (18 to 38, 238 to 258, 508 to 528).
    Check,
    // EditorLines in input_text.h gives an editor's lines as they are saved. In the table every
    // editor is 80 (TypSuffix), 100 (TypScript) or 120 pixels high.
    Editor,     // multi-line text field
    // MainLog is the only row of this kind. Its text "Log-Messages" becomes the column title, and
    // kLogColumnWidth gives that column 570 of the list's 600 pixels.
    LogList,    // list with one text column
    // TypList is the only row of this kind. Its column is titled "Type-Name" and its width is
    // kTypeColumnWidth.
    CheckList,  // list with a check mark and one text column
    // Used by GenVmSolution and TypFileTool.
    Combo,      // drop-down list
    // MainProgress has exactly the rect of MainStrip, (170, 196, 600, 20), so the two share one
    // place. The hidden progress row carries the tooltip, while the strip row has none.
    Progress,   // hidden progress place
    // ComputeStrip in form.h turns a maximum, a value, the inner width and the place's height into
    // the StripPaint for this area.
    Strip,      // drawing area of the progress strip
    // CfgTabs is the only notebook. Its four Page rows name it as parent and follow it in the
    // table.
    Notebook,
    // Page rows have an all-zero rect and use their text as the tab title. Every control of a tab
    // names its page as parent, so its x and y count from the page's corner, not the window's.
    Page,  // a tab of the notebook
};

// X(id, window, parent, kind, text, x, y, w, h, spoken, tooltip)
// Positions are relative to the parent: the window's canvas, or the tab page. spoken: what screen
// readers announce for a control without a text of its own ("": its text, or its id where it has none).
// tooltip: "" for none; the parts several tooltips share (kPreviewTip, kKillStopTip, kKillRevertTip,
// CommandTip, ResearcherScriptTip with the token legend) are composed in layout.cpp, where the rows are
// built.
#define SANDOCK_GUI_CONTROLS(X)                                                                              \
    X(MainCanvas, Main, None, Fixed, "", 0, 0, 790, 320, "", "")                                             \
    X(MainUpperFrame, Main, MainCanvas, Frame, "", 10, 5, 700, 175, "", "")                                  \
    X(MainSourceLabel, Main, MainCanvas, Label, "Sample-Source:", 20, 26, 130, 20, "", "")                   \
    X(MainSource, Main, MainCanvas, Entry, "", 170, 23, 510, 24, "Sample-Source",                            \
      "The source of the samples (usually some folder) or one specific sample.")                             \
    X(MainSourceChooser, Main, MainCanvas, Button, "...", 680, 23, 20, 24, "Choose the sample source",       \
      "Click this button to open a file/path-selection-requester.")                                          \
    X(MainPersistence, Main, MainCanvas, Check, "Persistence (keeps waiting for new samples)", 170, 50, 515, \
      20, "", "Tells Sandock to stay persistent waiting for new samples to arrive and react to them.")       \
    X(MainOverride, Main, MainCanvas, Check, "Override 'already done'", 170, 70, 515, 20, "",                \
      "Tells Sandock to not care about if a sample already got analyzed.")                                   \
    X(MainAutoReset, Main, MainCanvas, Check, "Automatically reset on end", 170, 90, 515, 20, "",            \
      "Tells Sandock to reset the configuration's state in the end of a scanrun.")                           \
    X(MainDescriptionLabel, Main, MainCanvas, Label, "Run-Description:", 20, 116, 130, 20, "", "")           \
    X(MainDescription, Main, MainCanvas, Entry, "", 170, 113, 510, 24, "Run-Description",                    \
      "A short description that should explain the purpose of the actual run-configuration.")                \
    X(MainActualLabel, Main, MainCanvas, Label, "Actual Sample:", 20, 146, 130, 20, "", "")                  \
    X(MainActual, Main, MainCanvas, Entry, "", 170, 143, 510, 24, "Actual Sample",                           \
      "This shows you the actually focused sample.")                                                         \
    X(MainConfig, Main, MainCanvas, Button, "Config", 720, 10, 60, 170, "",                                  \
      "Click here to open the configuration window of Sandock.")                                             \
    X(MainLowerFrame, Main, MainCanvas, Frame, "", 10, 180, 770, 110, "", "")                                \
    X(MainReset, Main, MainCanvas, Button, "RESET analysis", 20, 194, 140, 30, "",                           \
      "Click this button if you want to reset all progress of the actual analysis.\nNote: Samples that "     \
      "have been already analyzed will be skipped.")                                                         \
    X(MainStart, Main, MainCanvas, Button, "START analysis", 20, 223, 140, 30, "",                           \
      "This button starts (or re-starts if stopped) the actual analysis.")                                   \
    X(MainStop, Main, MainCanvas, Button, "STOP analysis", 20, 252, 140, 30, "",                             \
      "Click this to stop the actual analysis after the actual sample has been be finished.")                \
    X(MainProgress, Main, MainCanvas, Progress, "", 170, 196, 600, 20, "Progress",                           \
      "This shows you the progress of the actual running (or stopped) analysis.")                            \
    X(MainStrip, Main, MainCanvas, Strip, "", 170, 196, 600, 20, "Progress", "")                             \
    X(MainLog, Main, MainCanvas, LogList, "Log-Messages", 170, 220, 600, 60, "Log-Messages", "")             \
    X(CfgCanvas, Config, None, Fixed, "", 0, 0, 800, 540, "", "")                                            \
    X(CfgCheck, Config, CfgCanvas, Button, "Check", 10, 500, 60, 30, "", "")                                 \
    X(CfgCheckResult, Config, CfgCanvas, LabelCenter, "", 80, 505, 640, 20, "", "")                          \
    X(CfgClose, Config, CfgCanvas, Button, "Close", 730, 500, 60, 30, "", "")                                \
    X(CfgTabs, Config, CfgCanvas, Notebook, "", 10, 10, 780, 490, "", "")                                    \
    X(PageGeneral, Config, CfgTabs, Page, "General Settings", 0, 0, 0, 0, "", "")                            \
    X(PageResearcher, Config, CfgTabs, Page, "Researcher Scripting", 0, 0, 0, 0, "", "")                     \
    X(PageProband, Config, CfgTabs, Page, "Proband Scripting", 0, 0, 0, 0, "", "")                           \
    X(PageTypes, Config, CfgTabs, Page, "Sample-Types", 0, 0, 0, 0, "", "")                                  \
    /* General Settings */                                                                                   \
    X(GenResultsFrame, Config, PageGeneral, Frame, "Results", 8, 8, 760, 60, "", "")                         \
    X(GenResultsLabel, Config, PageGeneral, Label, "Directory:", 18, 38, 130, 20, "", "")                    \
    X(GenResults, Config, PageGeneral, Entry, "", 148, 35, 330, 24, "Results directory",                     \
      "Tells Sandock which path to use as base-location. All returned resultfiles are moved there.")         \
    X(GenResultsChooser, Config, PageGeneral, Button, "...", 478, 35, 20, 24,                                \
      "Choose the results directory", "Click this button to open a path-selection-requester.")               \
    X(GenTimestamp, Config, PageGeneral, Check, "Use timestamp-subfolders", 528, 38, 235, 20, "",            \
      "Tells Sandock to create a subfolder-structure according to the timestamp the scan started or use "    \
      "the results-directory as direct output-target without creating any subfolder-structure.")             \
    X(GenCommFrame, Config, PageGeneral, Frame, "Researcher-Proband-Communications", 8, 78, 500, 60, "", "") \
    X(GenFtpLabel, Config, PageGeneral, Label, "FTP-Directory:", 18, 108, 130, 20, "", "")                   \
    X(GenFtp, Config, PageGeneral, Entry, "", 148, 105, 330, 24, "FTP-Directory",                            \
      "Tells Sandock which path to use for copying/moving files to/from to invoke/receive FTP transfers.")   \
    X(GenFtpChooser, Config, PageGeneral, Button, "...", 478, 105, 20, 24, "Choose the FTP directory",       \
      "Click this button to open a path-selection-requester.")                                               \
    X(GenCounterFrame, Config, PageGeneral, Frame, "Counter-Detection", 518, 78, 250, 60, "", "")            \
    X(GenSampleNameLabel, Config, PageGeneral, Label, "Samplename:", 528, 108, 130, 20, "", "")              \
    X(GenSampleName, Config, PageGeneral, Entry, "", 658, 105, 100, 24, "Samplename",                        \
      "A name that will override a sample's real name on the Proband. Customizing this is a way of "         \
      "hindering defense-methods based an sample-name-detection.")                                           \
    X(GenVmFrame, Config, PageGeneral, Frame, "Virtual Machine Management", 8, 148, 760, 230, "", "")        \
    X(GenVmSolutionLabel, Config, PageGeneral, Label, "Virtual Machine Solution:", 18, 178, 260, 20, "", "") \
    X(GenVmSolution, Config, PageGeneral, Combo, "", 18, 198, 260, 24, "Virtual Machine Solution",           \
      "All supported virtual machine solutions. (Actually only VBox is supported)")                          \
    X(GenVmInstanceLabel, Config, PageGeneral, Label, "Virtual Machine Instance:", 288, 178, 470, 20, "",    \
      "")                                                                                                    \
    X(GenVmInstance, Config, PageGeneral, Entry, "", 288, 199, 450, 24, "Virtual Machine Instance",          \
      "String which identifies the virtual machine that shall be used.")                                     \
    X(GenVmChooser, Config, PageGeneral, Button, "...", 738, 199, 20, 24, "Choose the virtual machine",      \
      "Click this button to open a vm-selection-requester. (only VBox is supported here)")                   \
    X(GenStartCmdLabel, Config, PageGeneral, Label, "Command to Start Virtual Machine Instance:", 18, 232,   \
      590, 20, "", "")                                                                                       \
    X(GenStartCmd, Config, PageGeneral, Entry, "", 18, 252, 670, 24,                                         \
      "Command to Start Virtual Machine Instance", CommandTip("start"))                                      \
    X(GenStartTimeoutLabel, Config, PageGeneral, LabelRight, "Timeout (s)", 608, 232, 150, 20, "", "")       \
    X(GenStartTimeout, Config, PageGeneral, NumEntry, "", 698, 252, 60, 24, "Start timeout (s)",             \
      "A safety-timeout in case of something goes wrong with starting.")                                     \
    X(GenStopCmdLabel, Config, PageGeneral, Label, "Command to Stop Virtual Machine Instance:", 18, 280,     \
      590, 20, "", "")                                                                                       \
    X(GenStopCmd, Config, PageGeneral, Entry, "", 18, 300, 670, 24,                                          \
      "Command to Stop Virtual Machine Instance", CommandTip("stop"))                                        \
    X(GenStopTimeoutLabel, Config, PageGeneral, LabelRight, "Timeout (s)", 608, 280, 150, 20, "", "")        \
    X(GenStopTimeout, Config, PageGeneral, NumEntry, "", 698, 300, 60, 24, "Stop timeout (s)",               \
      "A safety-timeout in case of something goes wrong with stopping.")                                     \
    X(GenRevertCmdLabel, Config, PageGeneral, Label, "Command to Revert Virtual Machine Instance:", 18, 328, \
      590, 20, "", "")                                                                                       \
    X(GenRevertCmd, Config, PageGeneral, Entry, "", 18, 348, 670, 24,                                        \
      "Command to Revert Virtual Machine Instance", CommandTip("revert"))                                    \
    X(GenRevertTimeoutLabel, Config, PageGeneral, LabelRight, "Timeout (s)", 608, 328, 150, 20, "", "")      \
    X(GenRevertTimeout, Config, PageGeneral, NumEntry, "", 698, 348, 60, 24, "Revert timeout (s)",           \
      "A safety-timeout in case of something goes wrong with reverting.")                                    \
    X(GenKillFrame, Config, PageGeneral, Frame, "Bugfixes for Virtual Box Commandline Client", 8, 388, 760,  \
      60, "", "")                                                                                            \
    X(GenKill1c, Config, PageGeneral, Check, "", 18, 418, 15, 20, "Killall -9 VBoxSVC after a VM stop",      \
      "A dirty bugfix For a seldom hanging-issue in the VBox commandline-tool. (for stopping the VM)")       \
    X(GenKill2c, Config, PageGeneral, Check, "Killall -9 VBoxSVC", 38, 418, 195, 20, "", kKillRevertTip)     \
    X(GenKill1b, Config, PageGeneral, Check, "", 238, 418, 15, 20,                                           \
      "Killall -9 VBoxXPCOMIPCD after a VM stop", kKillStopTip)                                              \
    X(GenKill2b, Config, PageGeneral, Check, "Killall -9 VBoxXPCOMIPCD", 258, 418, 245, 20, "",              \
      kKillRevertTip)                                                                                        \
    X(GenKill1a, Config, PageGeneral, Check, "", 508, 418, 15, 20, "Killall -9 VirtualBox after a VM stop",  \
      kKillStopTip)                                                                                          \
    X(GenKill2a, Config, PageGeneral, Check, "Killall -9 VirtualBox", 528, 418, 235, 20, "", kKillRevertTip) \
    /* Researcher Scripting */                                                                               \
    X(ResBeforeLabel, Config, PageResearcher, Label, "Actions BEFORE Proband gets started:", 8, 8, 740, 20,  \
      "", "")                                                                                                \
    X(ResBeforePreview, Config, PageResearcher, ImageButton, "", 748, 8, 16, 16,                             \
      "Preview of the actions BEFORE Proband gets started", kPreviewTip)                                     \
    X(ResBefore, Config, PageResearcher, Editor, "", 8, 28, 760, 120, "Actions BEFORE Proband gets started", \
      ResearcherScriptTip("A Unix-shellscript that is executed before the Proband (virtual machine guest) "  \
                          "has been started.\n"))                                                            \
    X(ResWhileLabel, Config, PageResearcher, Label, "Actions WHILE Proband runs:", 8, 158, 550, 20, "", "")  \
    X(ResEveryLabel, Config, PageResearcher, LabelRight, "every:", 558, 158, 70, 20, "", "")                 \
    X(ResEvery, Config, PageResearcher, NumEntry, "", 635, 158, 40, 20, "every (s)",                         \
      "The time after which the while-script gets executed periodicly.")                                     \
    X(ResEverySLabel, Config, PageResearcher, Label, "s", 678, 158, 20, 20, "", "")                          \
    X(ResWhilePreview, Config, PageResearcher, ImageButton, "", 748, 158, 16, 16,                            \
      "Preview of the actions WHILE Proband runs", kPreviewTip)                                              \
    X(ResWhile, Config, PageResearcher, Editor, "", 8, 178, 760, 120, "Actions WHILE Proband runs",          \
      ResearcherScriptTip("A Unix-shellscript that is (periodicly) executed while the Proband (virtual "     \
                          "machine guest) runs.\n"))                                                         \
    X(ResAfterLabel, Config, PageResearcher, Label, "Actions AFTER Proband got stopped:", 8, 308, 550, 20,   \
      "", "")                                                                                                \
    X(ResAfterZipping, Config, PageResearcher, Check, "After zipping", 558, 305, 140, 20, "",                \
      "Defines if the after-script is invoked before zipping or after.")                                     \
    X(ResAfterPreview, Config, PageResearcher, ImageButton, "", 748, 308, 16, 16,                            \
      "Preview of the actions AFTER Proband got stopped", kPreviewTip)                                       \
    X(ResAfter, Config, PageResearcher, Editor, "", 8, 328, 760, 120, "Actions AFTER Proband got stopped",   \
      ResearcherScriptTip("A Unix-shellscript that is executed after the Proband (virtual machine guest) "   \
                          "has been stopped.\n"))                                                            \
    /* Proband Scripting */                                                                                  \
    X(ProToolsLabel, Config, PageProband, Label, "Tools to transfer:", 8, 8, 375, 20, "", "")                \
    X(ProTools, Config, PageProband, Editor, "", 8, 28, 375, 120, "Tools to transfer",                       \
      "Files (programs) seperated by LF which shall be transferred to the Proband via FTP. ")                \
    X(ProResultsLabel, Config, PageProband, Label, "Results to transfer ([...] to ZIP):", 393, 8, 375, 20,   \
      "", "")                                                                                                \
    X(ProResults, Config, PageProband, Editor, "", 393, 28, 375, 120, "Results to transfer",                 \
      "Files seperated by LF which shall be returned over FTP. Files put in [...] are being zipped after "   \
      "FTP-transfer.")                                                                                       \
    X(ProBeforeLabel, Config, PageProband, Label, "Actions BEFORE sample gets executed:", 8, 158, 740, 20,   \
      "", "")                                                                                                \
    X(ProBeforePreview, Config, PageProband, ImageButton, "", 748, 158, 16, 16,                              \
      "Preview of the actions BEFORE sample gets executed", kPreviewTip)                                     \
    X(ProBefore, Config, PageProband, Editor, "", 8, 178, 760, 120, "Actions BEFORE sample gets executed",   \
      "A Windows-batchscript that is executed before the sample gets executed.\n\nPress [F1] for a "         \
      "preview.")                                                                                            \
    X(ProAfterLabel, Config, PageProband, Label, "Actions AFTER sample exited or time's up:", 8, 308, 740,   \
      20, "", "")                                                                                            \
    X(ProAfterPreview, Config, PageProband, ImageButton, "", 748, 308, 16, 16,                               \
      "Preview of the actions AFTER sample exited or time's up", kPreviewTip)                                \
    X(ProAfter, Config, PageProband, Editor, "", 8, 328, 760, 120,                                           \
      "Actions AFTER sample exited or time's up",                                                            \
      "A Windows-batchscript that is executed after the sample exited or the timeout triggered.\n\nPress "   \
      "[F1] for a preview.")                                                                                 \
    /* Sample-Types */                                                                                       \
    X(TypSelectFrame, Config, PageTypes, Frame, "Select Sample-Type", 8, 8, 200, 440, "", "")                \
    X(TypList, Config, PageTypes, CheckList, "Type-Name", 18, 38, 180, 370, "Sample-Types",                  \
      "This is a list of all available sample-type definitions in the actual configuration. By clicking "    \
      "you can select one of them and see/modify its details.\nBy setting checkmarks the according "         \
      "sample-type definitions will be used in a scan-run.")                                                 \
    X(TypAdd, Config, PageTypes, Button, "Add", 18, 408, 40, 30, "", "Add a new sample-type definition.")    \
    X(TypRemove, Config, PageTypes, Button, "Remove", 58, 408, 70, 30, "",                                   \
      "Remove the actual sample-type definition.")                                                           \
    X(TypDownload, Config, PageTypes, Button, "Download", 128, 408, 70, 30, "",                              \
      "Not available yet. In the future you will be able to download sample-type definitions directly from " \
      "Velmor.")                                                                                             \
    X(TypGeneralFrame, Config, PageTypes, Frame, "General", 218, 8, 550, 90, "", "")                         \
    X(TypNameLabel, Config, PageTypes, Label, "Type-Name:", 228, 38, 110, 20, "", "")                        \
    X(TypName, Config, PageTypes, Entry, "", 338, 35, 200, 24, "Type-Name",                                  \
      "The name of this sample-type definition. This will also be a part of the names of the resultfiles.")  \
    X(TypOverrideLabel, Config, PageTypes, LabelRight, "Override Suffix:", 548, 38, 150, 20, "", "")         \
    X(TypOverride, Config, PageTypes, Entry, "", 698, 35, 60, 24, "Override Suffix",                         \
      "A suffix (extension) which will be used for the sample on the Proband's side.")                       \
    X(TypDescriptionLabel, Config, PageTypes, Label, "Description:", 228, 68, 110, 20, "", "")               \
    X(TypDescription, Config, PageTypes, Entry, "", 338, 65, 420, 24, "Description",                         \
      "Some text or comments describing the actual sample-type definition.")                                 \
    X(TypFilterFrame, Config, PageTypes, Frame,                                                              \
      "Filterrules (Suffix and Regular Expressions for Program-Output)", 218, 108, 550, 140, "", "")         \
    X(TypSuffixLabel, Config, PageTypes, Label, "Suffix(es):", 228, 138, 110, 20, "", "")                    \
    X(TypSuffix, Config, PageTypes, Editor, "", 228, 158, 110, 80, "Suffix(es)",                             \
      "One or more suffixes (extensions) without '.' to match.")                                             \
    X(TypFileTool, Config, PageTypes, Combo, "", 388, 132, 370, 28, "File-Tool",                             \
      "The file-tool that shall be used. A custom file-tool must work analog the original.")                 \
    X(TypMatchIcon, Config, PageTypes, Image, "", 368, 172, 16, 16, "must match", "")                        \
    X(TypMatch, Config, PageTypes, Entry, "", 388, 169, 370, 24, "Regular expression that must match",       \
      "A regular expression that has to match.")                                                             \
    X(TypAndLabel, Config, PageTypes, LabelCenter, "and", 388, 195, 370, 20, "", "")                         \
    X(TypNotMatchIcon, Config, PageTypes, Image, "", 368, 218, 16, 16, "must not match", "")                 \
    X(TypNotMatch, Config, PageTypes, Entry, "", 388, 215, 370, 24,                                          \
      "Regular expression that must not match", "A regular expression that must not match.")                 \
    X(TypTimingFrame, Config, PageTypes, Frame, "Timing", 218, 258, 550, 60, "", "")                         \
    X(TypCprLabel, Config, PageTypes, Label, "CPR:", 228, 288, 60, 20, "", "")                               \
    X(TypCpr, Config, PageTypes, NumEntry, "", 288, 285, 40, 24, "CPR timeout (s)",                          \
      "Time in seconds after which the according sample will be cancelled.")                                 \
    X(TypCprSLabel, Config, PageTypes, Label, "s", 331, 288, 14, 20, "", "")                                 \
    X(TypCppLabel, Config, PageTypes, Label, "CPP:", 378, 288, 60, 20, "", "")                               \
    X(TypCpp, Config, PageTypes, NumEntry, "", 438, 285, 40, 24, "CPP timeout (s)",                          \
      "Time in seconds the according sample has to run.")                                                    \
    X(TypCppSLabel, Config, PageTypes, Label, "s", 481, 288, 14, 20, "", "")                                 \
    X(TypPlusLabel, Config, PageTypes, LabelRight, "+", 498, 288, 24, 20, "", "")                            \
    X(TypPlus, Config, PageTypes, NumEntry, "", 528, 285, 40, 24, "Additional time (s)",                     \
      "Additional time in seconds the according sample has to run if it exited by itself (only for "         \
      ".exe-samples).")                                                                                      \
    X(TypPlusSLabel, Config, PageTypes, Label, "s", 571, 288, 14, 20, "", "")                                \
    X(TypScriptLabel, Config, PageTypes, Label, "Execution-Script", 218, 328, 530, 20, "", "")               \
    X(TypScriptPreview, Config, PageTypes, ImageButton, "", 748, 328, 16, 16,                                \
      "Preview of the execution script", kPreviewTip)                                                        \
    X(TypScript, Config, PageTypes, Editor, "", 218, 348, 550, 100, "Execution-Script",                      \
      "A Windows-batchscript that is executed to run the according sample.\nYou can use %sample% as "        \
      "replacement-token for the sample and {...} for the means of 'content of'.\n\nPress [F1] for a "       \
      "preview.")

// Generated from SANDOCK_GUI_CONTROLS, one enumerator per table row in table order. Since None is
// -1, MainCanvas gets 0 and each later row one more, so Count equals the number of rows. Inserting
// or reordering rows renumbers every later id, so a stored id number does not survive such an
// edit. A new row must also come after its parent, as the table keeps every canvas, CfgTabs and
// page above its children.
enum class ControlId : int {
    None = -1,
// Only the first column is used here; the macro drops every other argument unexpanded. Tooltip
// expressions such as CommandTip("start") or kPreviewTip therefore need declarations only where
// the table is expanded by a macro that uses that column.
#define SANDOCK_GUI_ENUM(id, win, parent, kind, text, x, y, w, h, spoken, tooltip) id,
    // Each row yields "id,", so the list ends with a comma and Count follows as the last
    // enumerator.
    SANDOCK_GUI_CONTROLS(SANDOCK_GUI_ENUM)
#undef SANDOCK_GUI_ENUM
        Count
};

// A control's pixel geometry relative to its parent: left, top, width, height.
struct Rect {
    // Neighbouring rows are laid out edge to edge by these numbers. MainSource at x 170 with width
    // 510 ends at 680, exactly where MainSourceChooser starts. GenResults (148 + 330 = 478) and
    // GenVmInstance (288 + 450 = 738) meet their "..." buttons the same way, so widening a field
    // means shifting its button.
    int x = 0, y = 0, w = 0, h = 0;
    // The defaulted comparison checks all four numbers, so two rects are equal only when position
    // and size both match.
    bool operator==(const Rect&) const = default;
};

// One row of the table, with its columns in the order of the X arguments except that x, y, w and h
// are gathered into rect.
struct ControlDef {
    ControlId id;
    std::string_view name;  // the id as text ("MainSource"): widget name and accessible description
    // For every row of the table this is also the window of its parent.
    WindowId window;
    // None only for MainCanvas and CfgCanvas. Otherwise it is a Fixed, Notebook or Page row that
    // comes earlier in the table.
    ControlId parent;
    Kind kind;
    // For Check and Button rows it is the visible caption. It is empty for entries, editors,
    // images, the strip and the canvases.
    std::string_view text;  // label, title or column title
    Rect rect;
    // MainStart has the text "START analysis" and no spoken, so it is announced by its text.
    // GenKill1c has no text, so its spoken "Killall -9 VBoxSVC after a VM stop" is used.
    // MainCanvas has neither and falls back to its name.
    std::string_view spoken;  // the accessible name; empty: the text, or the name where there is none
    // Unlike the other texts it is an owned string, since some tooltips come from calls such as
    // CommandTip and ResearcherScriptTip rather than from a single literal.
    std::string tooltip;      // empty: none
};

// Every control of both windows, in creation order (parents before children).
const std::vector<ControlDef>& Layout();
// The row of one control, so callers can go from an id to its kind, texts, parent and geometry.
const ControlDef& Def(ControlId id);

// Windows: title, position and inner size at creation.
struct WindowDef {
    // Which of the two windows this describes.
    WindowId id;
    std::string_view name;
    std::string_view title;
    // Position and inner size at creation. The canvases in the table are 790 x 320 (Main) and 800
    // x 540 (Config), and their controls fit those areas. The main window's lower frame ends at y
    // 180 + 110 = 290, and the config window's buttons end at 500 + 30 = 530.
    int x, y, w, h;
    // The smallest size the window may be given.
    int minW, minH;
};
// The definition of one of the two windows.
const WindowDef& Window(WindowId id);

// Menu items of the main window's menu bar.
enum class MenuId { None, New, Open, Save, SaveAs, Revert, Quit, Tooltips, About };
// One entry of the main window's menu bar. An entry whose id is None stands for a separator, not
// an item that acts.
struct MenuDef {
    MenuId id;              // None: separator
    std::string_view menu;  // "File" or "Help"
    // The label shown for the entry in its menu.
    std::string_view text;
    std::string_view name;
};
// All menu bar entries, each naming its menu, "File" or "Help".
const std::vector<MenuDef>& Menus();

// Column widths of the lists.
inline constexpr int kLogColumnWidth = 570;
// 600 pixels, more than three times TypList's own width of 180. By contrast, the 570-pixel log
// column fits inside MainLog's 600.
inline constexpr int kTypeColumnWidth = 600;
// Two pixels more than the 24-pixel height GenVmSolution has in the table.
inline constexpr int kVmSolutionListHeight = 26;

}  // namespace sandock::gui
