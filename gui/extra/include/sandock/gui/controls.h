// Names for the controls of the two windows that the help texts, the check and the resizing refer to.
// The window code maps each name to its widget; the logic only ever speaks of these names.
#pragma once

#include <string_view>

namespace sandock::gui::extra {

enum class Window { Main, Configuration };

enum class Control {
    // Main window
    SampleSourceField,
    SampleSourceChooser,
    PersistenceBox,
    OverrideBox,
    AutoResetBox,
    RunDescriptionField,
    ActualSampleField,
    ConfigButton,
    ResetButton,
    StartButton,
    StopButton,
    ProgressBar,
    UpperFrame,
    LowerFrame,
    LogList,
    // Configuration window, bottom row
    CheckButton,
    CheckResultLabel,
    CloseButton,
    TabPanel,
    // "General Settings"
    ResultsDirLabel,
    ResultsDirField,
    ResultsDirChooser,
    TimestampBox,
    FtpLabel,
    FtpField,
    FtpChooser,
    SampleNameLabel,
    SampleNameField,
    VmSolutionLabel,
    VmSolutionList,
    VmInstanceLabel,
    VmInstanceField,
    VmChooser,
    StartCommandLabel,
    StartCommandField,
    StartTimeoutField,
    StopCommandLabel,
    StopCommandField,
    StopTimeoutField,
    RevertCommandLabel,
    RevertCommandField,
    RevertTimeoutField,
    Killall1a,
    Killall1b,
    Killall1c,
    Killall2a,
    Killall2b,
    Killall2c,
    // "Researcher Scripting"
    CprBeforeLabel,
    CprBeforePreview,
    CprBeforeEditor,
    CprWhileLabel,
    CprWhilePreview,
    CprWhileEditor,
    EveryLabel,
    EveryField,
    EverySecondsLabel,
    CprAfterLabel,
    CprAfterPreview,
    CprAfterEditor,
    AfterZippingBox,
    // "Proband Scripting"
    ToolsLabel,
    ToolsEditor,
    ResultsLabel,
    ResultsEditor,
    CppBeforeLabel,
    CppBeforePreview,
    CppBeforeEditor,
    CppAfterLabel,
    CppAfterPreview,
    CppAfterEditor,
    // "Sample-Types"
    TypeFrame,
    TypeList,
    AddButton,
    RemoveButton,
    DownloadButton,
    GeneralFrame,
    TypeNameLabel,
    TypeNameField,
    OverrideSuffixLabel,
    OverrideSuffixField,
    DescriptionLabel,
    DescriptionField,
    FilterFrame,
    SuffixLabel,
    SuffixEditor,
    FileToolList,
    RegexEquIcon,
    RegexEquField,
    AndLabel,
    RegexNotIcon,
    RegexNotField,
    TimingFrame,
    CprLabel,
    CprField,
    CprSecondsLabel,
    CppLabel,
    CppField,
    CppSecondsLabel,
    PlusLabel,
    PlusField,
    PlusSecondsLabel,
    ScriptLabel,
    ScriptPreview,
    ScriptEditor,
    Count
};

inline constexpr int kControlCount = static_cast<int>(Control::Count);

// A stable identifier such as "ftp-field", used as the widget name (tests find widgets by it).
std::string_view ControlName(Control c);
Window WindowOf(Control c);

}  // namespace sandock::gui::extra
