// The window layouts of sandock-gui: one table that names every control of both windows with its kind,
// text and pixel geometry. The GTK layer builds the windows from it; the logic and the tests address
// controls only through these ids.
#pragma once

#include <string_view>
#include <vector>

namespace sandock::gui {

enum class WindowId { Main, Config };

enum class Kind {
    Fixed,        // a window's or tab page's pixel canvas
    Frame,        // frame with optional title, no children of its own
    Label,        // left-aligned
    LabelRight,   // right-aligned
    LabelCenter,  // centred
    Entry,        // one-line text field
    NumEntry,     // one-line field that accepts typed digits only
    Button,
    ImageButton,  // 16 x 16 picture button
    Image,        // 16 x 16 picture
    Check,
    Editor,     // multi-line text field
    LogList,    // list with one text column
    CheckList,  // list with a check mark and one text column
    Combo,      // drop-down list
    Progress,   // hidden progress place
    Strip,      // drawing area of the progress strip
    Notebook,
    Page,  // a tab of the notebook
};

// X(id, window, parent, kind, text, x, y, w, h)
// Positions are relative to the parent: the window's canvas, or the tab page.
#define SANDOCK_GUI_CONTROLS(X)                                                                              \
    X(MainCanvas, Main, None, Fixed, "", 0, 0, 790, 320)                                                     \
    X(MainUpperFrame, Main, MainCanvas, Frame, "", 10, 5, 700, 175)                                          \
    X(MainSourceLabel, Main, MainCanvas, Label, "Sample-Source:", 20, 26, 130, 20)                           \
    X(MainSource, Main, MainCanvas, Entry, "", 170, 23, 510, 24)                                             \
    X(MainSourceChooser, Main, MainCanvas, Button, "...", 680, 23, 20, 24)                                   \
    X(MainPersistence, Main, MainCanvas, Check, "Persistence (keeps waiting for new samples)", 170, 50, 515, \
      20)                                                                                                    \
    X(MainOverride, Main, MainCanvas, Check, "Override 'already done'", 170, 70, 515, 20)                    \
    X(MainAutoReset, Main, MainCanvas, Check, "Automatically reset on end", 170, 90, 515, 20)                \
    X(MainDescriptionLabel, Main, MainCanvas, Label, "Run-Description:", 20, 116, 130, 20)                   \
    X(MainDescription, Main, MainCanvas, Entry, "", 170, 113, 510, 24)                                       \
    X(MainActualLabel, Main, MainCanvas, Label, "Actual Sample:", 20, 146, 130, 20)                          \
    X(MainActual, Main, MainCanvas, Entry, "", 170, 143, 510, 24)                                            \
    X(MainConfig, Main, MainCanvas, Button, "Config", 720, 10, 60, 170)                                      \
    X(MainLowerFrame, Main, MainCanvas, Frame, "", 10, 180, 770, 110)                                        \
    X(MainReset, Main, MainCanvas, Button, "RESET analysis", 20, 194, 140, 30)                               \
    X(MainStart, Main, MainCanvas, Button, "START analysis", 20, 223, 140, 30)                               \
    X(MainStop, Main, MainCanvas, Button, "STOP analysis", 20, 252, 140, 30)                                 \
    X(MainProgress, Main, MainCanvas, Progress, "", 170, 196, 600, 20)                                       \
    X(MainStrip, Main, MainCanvas, Strip, "", 170, 196, 600, 20)                                             \
    X(MainLog, Main, MainCanvas, LogList, "Log-Messages", 170, 220, 600, 60)                                 \
    X(CfgCanvas, Config, None, Fixed, "", 0, 0, 800, 540)                                                    \
    X(CfgCheck, Config, CfgCanvas, Button, "Check", 10, 500, 60, 30)                                         \
    X(CfgCheckResult, Config, CfgCanvas, LabelCenter, "", 80, 505, 640, 20)                                  \
    X(CfgClose, Config, CfgCanvas, Button, "Close", 730, 500, 60, 30)                                        \
    X(CfgTabs, Config, CfgCanvas, Notebook, "", 10, 10, 780, 490)                                            \
    X(PageGeneral, Config, CfgTabs, Page, "General Settings", 0, 0, 0, 0)                                    \
    X(PageResearcher, Config, CfgTabs, Page, "Researcher Scripting", 0, 0, 0, 0)                             \
    X(PageProband, Config, CfgTabs, Page, "Proband Scripting", 0, 0, 0, 0)                                   \
    X(PageTypes, Config, CfgTabs, Page, "Sample-Types", 0, 0, 0, 0)                                          \
    /* General Settings */                                                                                   \
    X(GenResultsFrame, Config, PageGeneral, Frame, "Results", 8, 8, 760, 60)                                 \
    X(GenResultsLabel, Config, PageGeneral, Label, "Directory:", 18, 38, 130, 20)                            \
    X(GenResults, Config, PageGeneral, Entry, "", 148, 35, 330, 24)                                          \
    X(GenResultsChooser, Config, PageGeneral, Button, "...", 478, 35, 20, 24)                                \
    X(GenTimestamp, Config, PageGeneral, Check, "Use timestamp-subfolders", 528, 38, 235, 20)                \
    X(GenCommFrame, Config, PageGeneral, Frame, "Researcher-Proband-Communications", 8, 78, 500, 60)         \
    X(GenFtpLabel, Config, PageGeneral, Label, "FTP-Directory:", 18, 108, 130, 20)                           \
    X(GenFtp, Config, PageGeneral, Entry, "", 148, 105, 330, 24)                                             \
    X(GenFtpChooser, Config, PageGeneral, Button, "...", 478, 105, 20, 24)                                   \
    X(GenCounterFrame, Config, PageGeneral, Frame, "Counter-Detection", 518, 78, 250, 60)                    \
    X(GenSampleNameLabel, Config, PageGeneral, Label, "Samplename:", 528, 108, 130, 20)                      \
    X(GenSampleName, Config, PageGeneral, Entry, "", 658, 105, 100, 24)                                      \
    X(GenVmFrame, Config, PageGeneral, Frame, "Virtual Machine Management", 8, 148, 760, 230)                \
    X(GenVmSolutionLabel, Config, PageGeneral, Label, "Virtual Machine Solution:", 18, 178, 260, 20)         \
    X(GenVmSolution, Config, PageGeneral, Combo, "", 18, 198, 260, 24)                                       \
    X(GenVmInstanceLabel, Config, PageGeneral, Label, "Virtual Machine Instance:", 288, 178, 470, 20)        \
    X(GenVmInstance, Config, PageGeneral, Entry, "", 288, 199, 450, 24)                                      \
    X(GenVmChooser, Config, PageGeneral, Button, "...", 738, 199, 20, 24)                                    \
    X(GenStartCmdLabel, Config, PageGeneral, Label, "Command to Start Virtual Machine Instance:", 18, 232,   \
      590, 20)                                                                                               \
    X(GenStartCmd, Config, PageGeneral, Entry, "", 18, 252, 670, 24)                                         \
    X(GenStartTimeoutLabel, Config, PageGeneral, LabelRight, "Timeout (s)", 608, 232, 150, 20)               \
    X(GenStartTimeout, Config, PageGeneral, NumEntry, "", 698, 252, 60, 24)                                  \
    X(GenStopCmdLabel, Config, PageGeneral, Label, "Command to Stop Virtual Machine Instance:", 18, 280,     \
      590, 20)                                                                                               \
    X(GenStopCmd, Config, PageGeneral, Entry, "", 18, 300, 670, 24)                                          \
    X(GenStopTimeoutLabel, Config, PageGeneral, LabelRight, "Timeout (s)", 608, 280, 150, 20)                \
    X(GenStopTimeout, Config, PageGeneral, NumEntry, "", 698, 300, 60, 24)                                   \
    X(GenRevertCmdLabel, Config, PageGeneral, Label, "Command to Revert Virtual Machine Instance:", 18, 328, \
      590, 20)                                                                                               \
    X(GenRevertCmd, Config, PageGeneral, Entry, "", 18, 348, 670, 24)                                        \
    X(GenRevertTimeoutLabel, Config, PageGeneral, LabelRight, "Timeout (s)", 608, 328, 150, 20)              \
    X(GenRevertTimeout, Config, PageGeneral, NumEntry, "", 698, 348, 60, 24)                                 \
    X(GenKillFrame, Config, PageGeneral, Frame, "Bugfixes for Virtual Box Commandline Client", 8, 388, 760,  \
      60)                                                                                                    \
    X(GenKill1c, Config, PageGeneral, Check, "", 18, 418, 15, 20)                                            \
    X(GenKill2c, Config, PageGeneral, Check, "Killall -9 VBoxSVC", 38, 418, 195, 20)                         \
    X(GenKill1b, Config, PageGeneral, Check, "", 238, 418, 15, 20)                                           \
    X(GenKill2b, Config, PageGeneral, Check, "Killall -9 VBoxXPCOMIPCD", 258, 418, 245, 20)                  \
    X(GenKill1a, Config, PageGeneral, Check, "", 508, 418, 15, 20)                                           \
    X(GenKill2a, Config, PageGeneral, Check, "Killall -9 VirtualBox", 528, 418, 235, 20)                     \
    /* Researcher Scripting */                                                                               \
    X(ResBeforeLabel, Config, PageResearcher, Label, "Actions BEFORE Proband gets started:", 8, 8, 740, 20)  \
    X(ResBeforePreview, Config, PageResearcher, ImageButton, "", 748, 8, 16, 16)                             \
    X(ResBefore, Config, PageResearcher, Editor, "", 8, 28, 760, 120)                                        \
    X(ResWhileLabel, Config, PageResearcher, Label, "Actions WHILE Proband runs:", 8, 158, 550, 20)          \
    X(ResEveryLabel, Config, PageResearcher, LabelRight, "every:", 558, 158, 70, 20)                         \
    X(ResEvery, Config, PageResearcher, NumEntry, "", 635, 158, 40, 20)                                      \
    X(ResEverySLabel, Config, PageResearcher, Label, "s", 678, 158, 20, 20)                                  \
    X(ResWhilePreview, Config, PageResearcher, ImageButton, "", 748, 158, 16, 16)                            \
    X(ResWhile, Config, PageResearcher, Editor, "", 8, 178, 760, 120)                                        \
    X(ResAfterLabel, Config, PageResearcher, Label, "Actions AFTER Proband got stopped:", 8, 308, 550, 20)   \
    X(ResAfterZipping, Config, PageResearcher, Check, "After zipping", 558, 305, 140, 20)                    \
    X(ResAfterPreview, Config, PageResearcher, ImageButton, "", 748, 308, 16, 16)                            \
    X(ResAfter, Config, PageResearcher, Editor, "", 8, 328, 760, 120)                                        \
    /* Proband Scripting */                                                                                  \
    X(ProToolsLabel, Config, PageProband, Label, "Tools to transfer:", 8, 8, 375, 20)                        \
    X(ProTools, Config, PageProband, Editor, "", 8, 28, 375, 120)                                            \
    X(ProResultsLabel, Config, PageProband, Label, "Results to transfer ([...] to ZIP):", 393, 8, 375, 20)   \
    X(ProResults, Config, PageProband, Editor, "", 393, 28, 375, 120)                                        \
    X(ProBeforeLabel, Config, PageProband, Label, "Actions BEFORE sample gets executed:", 8, 158, 740, 20)   \
    X(ProBeforePreview, Config, PageProband, ImageButton, "", 748, 158, 16, 16)                              \
    X(ProBefore, Config, PageProband, Editor, "", 8, 178, 760, 120)                                          \
    X(ProAfterLabel, Config, PageProband, Label, "Actions AFTER sample exited or time's up:", 8, 308, 740,   \
      20)                                                                                                    \
    X(ProAfterPreview, Config, PageProband, ImageButton, "", 748, 308, 16, 16)                               \
    X(ProAfter, Config, PageProband, Editor, "", 8, 328, 760, 120)                                           \
    /* Sample-Types */                                                                                       \
    X(TypSelectFrame, Config, PageTypes, Frame, "Select Sample-Type", 8, 8, 200, 440)                        \
    X(TypList, Config, PageTypes, CheckList, "Type-Name", 18, 38, 180, 370)                                  \
    X(TypAdd, Config, PageTypes, Button, "Add", 18, 408, 40, 30)                                             \
    X(TypRemove, Config, PageTypes, Button, "Remove", 58, 408, 70, 30)                                       \
    X(TypDownload, Config, PageTypes, Button, "Download", 128, 408, 70, 30)                                  \
    X(TypGeneralFrame, Config, PageTypes, Frame, "General", 218, 8, 550, 90)                                 \
    X(TypNameLabel, Config, PageTypes, Label, "Type-Name:", 228, 38, 110, 20)                                \
    X(TypName, Config, PageTypes, Entry, "", 338, 35, 200, 24)                                               \
    X(TypOverrideLabel, Config, PageTypes, LabelRight, "Override Suffix:", 548, 38, 150, 20)                 \
    X(TypOverride, Config, PageTypes, Entry, "", 698, 35, 60, 24)                                            \
    X(TypDescriptionLabel, Config, PageTypes, Label, "Description:", 228, 68, 110, 20)                       \
    X(TypDescription, Config, PageTypes, Entry, "", 338, 65, 420, 24)                                        \
    X(TypFilterFrame, Config, PageTypes, Frame,                                                              \
      "Filterrules (Suffix and Regular Expressions for Program-Output)", 218, 108, 550, 140)                 \
    X(TypSuffixLabel, Config, PageTypes, Label, "Suffix(es):", 228, 138, 110, 20)                            \
    X(TypSuffix, Config, PageTypes, Editor, "", 228, 158, 110, 80)                                           \
    X(TypFileTool, Config, PageTypes, Combo, "", 388, 132, 370, 28)                                          \
    X(TypMatchIcon, Config, PageTypes, Image, "", 368, 172, 16, 16)                                          \
    X(TypMatch, Config, PageTypes, Entry, "", 388, 169, 370, 24)                                             \
    X(TypAndLabel, Config, PageTypes, LabelCenter, "and", 388, 195, 370, 20)                                 \
    X(TypNotMatchIcon, Config, PageTypes, Image, "", 368, 218, 16, 16)                                       \
    X(TypNotMatch, Config, PageTypes, Entry, "", 388, 215, 370, 24)                                          \
    X(TypTimingFrame, Config, PageTypes, Frame, "Timing", 218, 258, 550, 60)                                 \
    X(TypCprLabel, Config, PageTypes, Label, "CPR:", 228, 288, 60, 20)                                       \
    X(TypCpr, Config, PageTypes, NumEntry, "", 288, 285, 40, 24)                                             \
    X(TypCprSLabel, Config, PageTypes, Label, "s", 331, 288, 14, 20)                                         \
    X(TypCppLabel, Config, PageTypes, Label, "CPP:", 378, 288, 60, 20)                                       \
    X(TypCpp, Config, PageTypes, NumEntry, "", 438, 285, 40, 24)                                             \
    X(TypCppSLabel, Config, PageTypes, Label, "s", 481, 288, 14, 20)                                         \
    X(TypPlusLabel, Config, PageTypes, LabelRight, "+", 498, 288, 24, 20)                                    \
    X(TypPlus, Config, PageTypes, NumEntry, "", 528, 285, 40, 24)                                            \
    X(TypPlusSLabel, Config, PageTypes, Label, "s", 571, 288, 14, 20)                                        \
    X(TypScriptLabel, Config, PageTypes, Label, "Execution-Script", 218, 328, 530, 20)                       \
    X(TypScriptPreview, Config, PageTypes, ImageButton, "", 748, 328, 16, 16)                                \
    X(TypScript, Config, PageTypes, Editor, "", 218, 348, 550, 100)

enum class ControlId : int {
    None = -1,
#define SANDOCK_GUI_ENUM(id, win, parent, kind, text, x, y, w, h) id,
    SANDOCK_GUI_CONTROLS(SANDOCK_GUI_ENUM)
#undef SANDOCK_GUI_ENUM
        Count
};

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

struct ControlDef {
    ControlId id;
    std::string_view name;  // the id as text ("MainSource"): widget name and accessible description
    WindowId window;
    ControlId parent;
    Kind kind;
    std::string_view text;  // label, title or column title
    Rect rect;
};

// Every control of both windows, in creation order (parents before children).
const std::vector<ControlDef>& Layout();
const ControlDef& Def(ControlId id);

// Windows: title, position and inner size at creation.
struct WindowDef {
    WindowId id;
    std::string_view name;
    std::string_view title;
    int x, y, w, h;
    int minW, minH;
};
const WindowDef& Window(WindowId id);

// Menu items of the main window's menu bar.
enum class MenuId { None, New, Open, Save, SaveAs, Revert, Quit, Tooltips, About };
struct MenuDef {
    MenuId id;              // None: separator
    std::string_view menu;  // "File" or "Help"
    std::string_view text;
    std::string_view name;
};
const std::vector<MenuDef>& Menus();

// Column widths of the lists.
inline constexpr int kLogColumnWidth = 570;
inline constexpr int kTypeColumnWidth = 600;
inline constexpr int kVmSolutionListHeight = 26;

}  // namespace sandock::gui
