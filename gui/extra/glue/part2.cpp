/*
 * Connects the window program's hooks to the toolkit-free logic of this module. It maps module
 * control names to window ids through a table kept in the same order as the Control enum, and
 * converts sample-type records in both directions. Each sample-type operation builds a
 * SampleTypeEditor from GuiState, applies one change, and writes the result back with StoreEditor,
 * so GuiState holds the records between events. Startup must run before AfterEvent does anything:
 * it creates the Host adapter and the Autosize, and registers each control listed by
 * Registrations(). Dispatch routes control events to the editor, check, preview and VM wizard
 * handlers.
 */
#include "part2.h"

#include <array>

#include "form.h"
#include "layout.h"
#include "sandock/gui/preview.h"
#include "sandock/gui/profile_check.h"
#include "sandock/gui/text_util.h"
#include "sandock/gui/tooltips.h"
#include "sandock/gui/vm_list.h"
#include "vbox.h"

namespace sandock::gui::extra {

namespace {

using C = ControlId;

// Indexed by Control's underlying value: entry i is the window id of Control i, so the order must
// match the Control enum exactly; IdOf and ControlOf both depend on it.
constexpr std::array<ControlId, kControlCount> kIds = {
    // Main window
    C::MainSource, C::MainSourceChooser, C::MainPersistence, C::MainOverride, C::MainAutoReset,
    C::MainDescription, C::MainActual, C::MainConfig, C::MainReset, C::MainStart, C::MainStop,
    C::MainProgress, C::MainUpperFrame, C::MainLowerFrame, C::MainLog,
    // Configuration window, bottom row
    C::CfgCheck, C::CfgCheckResult, C::CfgClose, C::CfgTabs,
    // "General Settings"
    C::GenResultsLabel, C::GenResults, C::GenResultsChooser, C::GenTimestamp, C::GenFtpLabel, C::GenFtp,
    C::GenFtpChooser, C::GenSampleNameLabel, C::GenSampleName, C::GenVmSolutionLabel, C::GenVmSolution,
    C::GenVmInstanceLabel, C::GenVmInstance, C::GenVmChooser, C::GenStartCmdLabel, C::GenStartCmd,
    C::GenStartTimeout, C::GenStopCmdLabel, C::GenStopCmd, C::GenStopTimeout, C::GenRevertCmdLabel,
    C::GenRevertCmd, C::GenRevertTimeout, C::GenKill1a, C::GenKill1b, C::GenKill1c, C::GenKill2a,
    C::GenKill2b, C::GenKill2c,
    // "Researcher Scripting"
    C::ResBeforeLabel, C::ResBeforePreview, C::ResBefore, C::ResWhileLabel, C::ResWhilePreview, C::ResWhile,
    C::ResEveryLabel, C::ResEvery, C::ResEverySLabel, C::ResAfterLabel, C::ResAfterPreview, C::ResAfter,
    C::ResAfterZipping,
    // "Proband Scripting"
    C::ProToolsLabel, C::ProTools, C::ProResultsLabel, C::ProResults, C::ProBeforeLabel, C::ProBeforePreview,
    C::ProBefore, C::ProAfterLabel, C::ProAfterPreview, C::ProAfter,
    // "Sample-Types"
    C::TypSelectFrame, C::TypList, C::TypAdd, C::TypRemove, C::TypDownload, C::TypGeneralFrame,
    C::TypNameLabel, C::TypName, C::TypOverrideLabel, C::TypOverride, C::TypDescriptionLabel,
    C::TypDescription, C::TypFilterFrame, C::TypSuffixLabel, C::TypSuffix, C::TypFileTool, C::TypMatchIcon,
    C::TypMatch, C::TypAndLabel, C::TypNotMatchIcon, C::TypNotMatch, C::TypTimingFrame, C::TypCprLabel,
    C::TypCpr, C::TypCprSLabel, C::TypCppLabel, C::TypCpp, C::TypCppSLabel, C::TypPlusLabel, C::TypPlus,
    C::TypPlusSLabel, C::TypScriptLabel, C::TypScriptPreview, C::TypScript};

// The controls that show the selected type's values.
constexpr ControlId kDetailControls[] = {C::TypName,     C::TypDescription, C::TypOverride, C::TypMatch,
                                         C::TypNotMatch, C::TypFileTool,    C::TypSuffix,   C::TypScript,
                                         C::TypCpr,      C::TypCpp,         C::TypPlus};

// Handles are the enum value plus one, so enum value 0 maps to handle 1, and the inverse functions
// subtract it back. Window and control handles share one number space and are told apart only by
// which Host method receives them.
Handle WindowHandle(WindowId w) {
    return static_cast<Handle>(w) + 1;
}
WindowId WindowOfHandle(Handle h) {
    return static_cast<WindowId>(h - 1);
}
Handle ControlHandle(ControlId c) {
    return static_cast<Handle>(c) + 1;
}
ControlId ControlOfHandle(Handle h) {
    return static_cast<ControlId>(h - 1);
}

// Any answer other than Yes or No maps to Cancel.
extra::Answer ToExtraAnswer(gui::Answer a) {
    switch (a) {
        case gui::Answer::Yes:
            return extra::Answer::Yes;
        case gui::Answer::No:
            return extra::Answer::No;
        default:
            return extra::Answer::Cancel;
    }
}

// Non-window events and the None sub-event map to Other, which both AfterEvent and
// Autosize::Resize ignore.
extra::WindowEvent ToExtraEvent(const Event& e) {
    if (e.kind != EventKind::Window) return extra::WindowEvent::Other;
    switch (e.windowSub) {
        case gui::WindowEvent::Resized:
            return extra::WindowEvent::Resized;
        case gui::WindowEvent::Activated:
            return extra::WindowEvent::Activated;
        case gui::WindowEvent::Minimized:
            return extra::WindowEvent::Minimised;
        case gui::WindowEvent::Maximized:
            return extra::WindowEvent::Maximised;
        case gui::WindowEvent::Restored:
            return extra::WindowEvent::Restored;
        case gui::WindowEvent::None:
            break;
    }
    return extra::WindowEvent::Other;
}

void Paint(View& view, Control c, TextColour colour) {
    Rgb rgb = ColourOf(colour);
    view.SetTextColour(IdOf(c), rgb.r, rgb.g, rgb.b);
}

// Rebuilds the file-tool list from the record's file_tool string and selects the entry that
// BuildFileToolList marked.
void ShowFileToolList(View& view, std::string_view fileTool) {
    FileToolList list = BuildFileToolList(fileTool);
    view.ListClear(C::TypFileTool);
    for (const std::string& item : list.items) view.ListAppend(C::TypFileTool, item, false);
    view.ListSelect(C::TypFileTool, list.selected);
}

// The editor's view of the program's records, for one operation.
SampleTypeEditor EditorOf(const GuiState& state) {
    // The editor is a copy; its changes reach GuiState only when StoreEditor is called with it.
    SampleTypeEditor ed;
    std::vector<extra::SampleType> types;
    for (const gui::SampleType& t : state.sampleTypes) types.push_back(ToExtra(t));
    ed.Reset(std::move(types));
    ed.SetSelected(state.selectedType);
    return ed;
}

// Replaces all records at once. FromExtra keeps active as it is, while ToExtra has already turned
// any nonzero value into 1.
void StoreEditor(GuiState& state, const SampleTypeEditor& ed) {
    state.sampleTypes.clear();
    for (const extra::SampleType& t : ed.types()) state.sampleTypes.push_back(FromExtra(t));
    state.selectedType = ed.selected();
}

}  // namespace

// c must be below Control::Count, since the table is indexed without a check.
ControlId IdOf(Control c) {
    return kIds[static_cast<size_t>(c)];
}

// Linear search over kIds, where the position found is the Control value. Ids in no slot, such as
// MainStrip or None, give nullopt.
std::optional<Control> ControlOf(ControlId id) {
    for (size_t i = 0; i < kIds.size(); ++i)
        if (kIds[i] == id) return static_cast<Control>(i);
    return std::nullopt;
}

// Copies field by field; active is normalised so any nonzero value becomes 1, e.g. 5 becomes 1.
extra::SampleType ToExtra(const gui::SampleType& t) {
    extra::SampleType x;
    x.section = t.section;
    x.name = t.name;
    x.active = t.active != 0 ? 1 : 0;
    x.description = t.description;
    x.overrideSuffix = t.override_suffix;
    x.regexEqu = t.regex_equ;
    x.regexNot = t.regex_not;
    x.fileTool = t.file_tool;
    x.timeoutResult = t.timeout_result;
    x.timeoutSample = t.timeout_sample;
    x.timeoutSamplePlus = t.timeout_sample_plus;
    x.suffixes = t.suffixes;
    x.script = t.script;
    return x;
}

gui::SampleType FromExtra(const extra::SampleType& x) {
    gui::SampleType t;
    t.section = x.section;
    t.name = x.name;
    t.active = x.active;
    t.description = x.description;
    t.override_suffix = x.overrideSuffix;
    t.regex_equ = x.regexEqu;
    t.regex_not = x.regexNot;
    t.file_tool = x.fileTool;
    t.timeout_result = x.timeoutResult;
    t.timeout_sample = x.timeoutSample;
    t.timeout_sample_plus = x.timeoutSamplePlus;
    t.suffixes = x.suffixes;
    t.script = x.script;
    return t;
}

// ---------------------------------------------------------------------------------------------------
// The resizing's view of the windows.

class Part2::Host : public AutosizeHost {
  public:
    // Adapts Autosize's handle-based calls to the View by decoding handles with WindowOfHandle and
    // ControlOfHandle.
    explicit Host(GuiApp& app) : app_(app) {}
    // Both windows live as long as the program, and so do their controls.
    bool WindowExists(Handle w) override {
        return w == WindowHandle(WindowId::Main) || w == WindowHandle(WindowId::Config);
    }
    // Existence is only a range check on the decoded id.
    bool ControlExists(Handle c) override {
        return ControlOfHandle(c) > ControlId::None && ControlOfHandle(c) < ControlId::Count;
    }
    Geometry ControlGeometry(Handle c) override {
        Rect r = app_.view().Geometry(ControlOfHandle(c));
        return Geometry{r.x, r.y, r.w, r.h};
    }
    void WindowInnerSize(Handle w, int& W, int& H) override {
        Size s = app_.view().InnerSize(WindowOfHandle(w));
        W = s.w;
        H = s.h;
    }
    // Keeps the current width and height by reading them back from the view before setting the new
    // position.
    void MoveControl(Handle c, int x, int y) override {
        Rect r = app_.view().Geometry(ControlOfHandle(c));
        app_.view().SetGeometry(ControlOfHandle(c), Rect{x, y, r.w, r.h});
    }
    void MoveResizeControl(Handle c, int x, int y, int w, int h) override {
        app_.view().SetGeometry(ControlOfHandle(c), Rect{x, y, w, h});
    }
    void DrainEvents() override { app_.view().PumpEvents(); }
    // The wait requester is tied to the configuration window id, whichever window is being
    // resized.
    void WaitStart(std::string_view text, int delayMs) override {
        app_.waitRequester().Start(std::string(text), delayMs, static_cast<int>(WindowId::Config));
    }
    void WaitUpdate() override { app_.waitRequester().Update(false); }
    void WaitClose() override { app_.waitRequester().Close(); }

  private:
    GuiApp& app_;
};

Part2::Part2(std::function<void(int)> picture, std::function<void()> settle)
    : picture_(std::move(picture)), settle_(std::move(settle)) {}
Part2::~Part2() = default;

void Part2::Startup(GuiApp& app) {
    // The main window has just been shown; let the toolkit place its controls so they can be measured.
    app.view().PumpEvents();
    // Autosize keeps using this host. host_ is declared before autosize_, so it is destroyed after
    // it.
    host_ = std::make_unique<Host>(app);
    autosize_ = std::make_unique<Autosize>(*host_);
    for (const Registration& r : Registrations()) {
        // Controls of any window other than Main go to the configuration window. Register measures
        // each control at once, which is why events were pumped first.
        WindowId w = WindowOf(r.control) == Window::Main ? WindowId::Main : WindowId::Config;
        autosize_->Register(WindowHandle(w), ControlHandle(IdOf(r.control)), r.fx, r.fy, r.fw, r.fh);
    }
}

void Part2::AfterEvent(GuiApp& app, const Event& event) {
    // Does nothing until Startup has created autosize_.
    if (!autosize_) return;
    const extra::WindowEvent we = ToExtraEvent(event);
    // Only size-related window events move anything (and only they can initialise records).
    if (we == extra::WindowEvent::Other) return;
    View& view = app.view();
    // Such an event arrives before the toolkit has laid out the window anew; let it catch up so the new
    // inner size is seen now and not only at the next event.
    if (settle_) settle_();
    if (!autosize_->AllInitialised(WindowHandle(WindowId::Config))) {
        // Initialising takes and drops every pending event, so the window must neither change its size
        // nor take input meanwhile.
        Size s = view.InnerSize(WindowId::Config);
        view.SetSizeBounds(WindowId::Config, s.w, s.h, s.w, s.h);
        for (ControlId c : {C::CfgTabs, C::CfgCheck, C::CfgClose}) view.SetEnabled(c, false);
        autosize_->Resize(we);
        for (ControlId c : {C::CfgTabs, C::CfgCheck, C::CfgClose}) view.SetEnabled(c, true);
        // Restores the configuration window's limits to an 800x540 minimum and a 2000x2000 maximum
        // after the temporary fixed size.
        view.SetSizeBounds(WindowId::Config, 800, 540, 2000, 2000);
    } else {
        autosize_->Resize(we);
    }
}

void Part2::ApplyTooltips(GuiApp& app, bool on) {
    View& view = app.view();
    view.SetMenuText(MenuId::Tooltips, std::string(TooltipMenuText(on)));
    for (const Tooltip& t : Tooltips()) {
        // Switching tooltips off sets each to empty text.
        view.SetTooltip(IdOf(t.control), on ? t.text : std::string());
        // The progress place stays hidden; the strip drawn over it is what the pointer rests on.
        if (t.control == Control::ProgressBar) view.SetTooltip(C::MainStrip, on ? t.text : std::string());
    }
}

void Part2::Picture(GuiApp&, int mode) {
    if (picture_) picture_(mode);
}

// Any shortcut previews the focused editor, since ControlId::None means the focused control.
// Click-only handlers ignore other sub-events, while the list, file-tool and detail handlers
// receive every sub-event.
void Part2::Dispatch(GuiApp& app, const Event& event) {
    if (event.kind == EventKind::Shortcut) {
        Preview(app, C::None);
        return;
    }
    if (event.kind != EventKind::Control) return;
    const bool click = event.sub == ControlEvent::Clicked;
    switch (event.control) {
        case C::CfgCheck:
            if (click) Check(app);
            return;
        case C::GenVmChooser:
            if (click) VmWizard(app);
            return;
        case C::ResBeforePreview:
        case C::ResWhilePreview:
        case C::ResAfterPreview:
        case C::ProBeforePreview:
        case C::ProAfterPreview:
        case C::TypScriptPreview:
            if (click) {
                // ControlOf finds all six preview buttons in kIds. The button is mapped to its
                // editor, and that editor's id is previewed.
                if (auto editor = EditorOfPreviewButton(*ControlOf(event.control)))
                    Preview(app, IdOf(*editor));
            }
            return;
        case C::TypList:
            SelectType(app, event);
            return;
        case C::TypFileTool:
            FileToolEvent(app);
            return;
        case C::TypAdd:
            if (click) AddType(app);
            return;
        case C::TypRemove:
            if (click) RemoveType(app);
            return;
        case C::TypName:
        case C::TypDescription:
        case C::TypOverride:
        case C::TypMatch:
        case C::TypNotMatch:
        case C::TypCpr:
        case C::TypCpp:
        case C::TypPlus:
        case C::TypScript:
        case C::TypSuffix:
            DetailEvent(app, event.control);
            return;
        default:
            return;
    }
}

// ---------------------------------------------------------------------------------------------------
// Sample-type editor

void Part2::ShowRecord(GuiApp& app) {
    GuiState& st = app.state();
    // An out-of-range selection, e.g. -1 for none, leaves the detail controls untouched.
    if (st.selectedType < 0 || st.selectedType >= static_cast<int>(st.sampleTypes.size())) return;
    const gui::SampleType& t = st.sampleTypes[st.selectedType];
    View& view = app.view();
    // Enabling first undoes the disabled state that RemoveType leaves behind.
    for (ControlId c : kDetailControls) view.SetEnabled(c, true);
    view.SetText(C::TypName, t.name);
    view.SetText(C::TypDescription, t.description);
    view.SetText(C::TypOverride, t.override_suffix);
    view.SetText(C::TypMatch, t.regex_equ);
    view.SetText(C::TypNotMatch, t.regex_not);
    // Timeouts are shown as decimal text; DetailEvent passes edited text back through SetField.
    view.SetText(C::TypCpr, std::to_string(t.timeout_result));
    view.SetText(C::TypCpp, std::to_string(t.timeout_sample));
    view.SetText(C::TypPlus, std::to_string(t.timeout_sample_plus));
    ShowFileToolList(view, t.file_tool);
    view.SetText(C::TypSuffix, extra::JoinLines(t.suffixes));
    view.SetText(C::TypScript, extra::JoinLines(t.script));
}

void Part2::SelectType(GuiApp& app, const Event& event) {
    View& view = app.view();
    SampleTypeEditor ed = EditorOf(app.state());
    // A flipped check mark belongs to its row's record even when another row is selected, so the next
    // save writes it.
    if (event.sub == ControlEvent::RowToggled && event.row >= 0)
        ed.SetActive(event.row, view.ListChecked(C::TypList, event.row));
    // The selection is read from the list itself, not from GuiState. Select also gets that row's
    // check mark, and its result decides whether the fields are refreshed.
    const int row = view.ListSelected(C::TypList);
    const bool show = row >= 0 && ed.Select(row, view.ListChecked(C::TypList, row));
    // Stored even when nothing is shown, so a toggled mark alone is kept.
    StoreEditor(app.state(), ed);
    if (show) ShowRecord(app);
}

void Part2::FileToolEvent(GuiApp& app) {
    View& view = app.view();
    // With no type selected there is no record to receive the choice.
    if (view.ListSelected(C::TypList) < 0) return;
    SampleTypeEditor ed = EditorOf(app.state());
    // From the chosen list index, the editor decides whether nothing changes, the list value is
    // taken, or a program must be picked. For a program, the file dialog starts from the current
    // fileTool.
    FileToolStep step = ed.FileToolChosen(view.ListSelected(C::TypFileTool));
    if (step == FileToolStep::Nothing) return;
    if (step == FileToolStep::AskForProgram)
        ed.SetFileTool(app.prompter().ChooseFile(std::string(kCustomFileToolPrompt), ed.Current()->fileTool));
    StoreEditor(app.state(), ed);
    // Rebuilt so the list reflects the stored value, for example a custom program path.
    ShowFileToolList(view, ed.Current()->fileTool);
}

void Part2::AddType(GuiApp& app) {
    View& view = app.view();
    SampleTypeEditor ed = EditorOf(app.state());
    ed.SetSelected(view.ListSelected(C::TypList));  // the row the user sees selected is the one copied
    // Without a selection the answer stays No and no question is asked. A negative index from Add
    // means nothing is stored or shown.
    extra::Answer answer = extra::Answer::No;
    if (ed.HasSelection())
        answer =
            ToExtraAnswer(app.prompter().Ask("Sandock", std::string(kCopyQuestion), Buttons::YesNoCancel));
    bool modified = false;
    const int index = ed.Add(answer, &modified);
    if (index < 0) return;
    StoreEditor(app.state(), ed);
    // modified is not consulted; every successful add marks the profile modified.
    app.SetModified();
    // The row shows the record's own mark: a copy of an active type is active, a new type is not.
    view.ListAppend(C::TypList, ed.types()[index].name, ed.types()[index].active != 0);
    view.ListSelect(C::TypList, index);
    ShowRecord(app);
}

void Part2::RemoveType(GuiApp& app) {
    View& view = app.view();
    const int row = view.ListSelected(C::TypList);
    if (row < 0) return;
    SampleTypeEditor ed = EditorOf(app.state());
    ed.SetSelected(row);
    // The question names the row as the list shows it.
    gui::Answer a =
        app.prompter().Ask("Sandock", RemoveQuestion(view.ListText(C::TypList, row)), Buttons::YesNo);
    bool modified = false;
    // When Remove returns false, neither the state nor the view changes.
    if (!ed.Remove(ToExtraAnswer(a), &modified)) return;
    StoreEditor(app.state(), ed);
    app.SetModified();
    view.ListRemove(C::TypList, row);
    view.ListSelect(C::TypList, -1);
    // With no selection left, the detail controls are disabled and blanked, and the numeric fields
    // show 0 rather than empty text.
    for (ControlId c : kDetailControls) view.SetEnabled(c, false);
    for (ControlId c : {C::TypName, C::TypDescription, C::TypOverride, C::TypMatch, C::TypNotMatch,
                        C::TypSuffix, C::TypScript})
        view.SetText(c, "");
    view.ListClear(C::TypFileTool);
    for (ControlId c : {C::TypCpr, C::TypCpp, C::TypPlus}) view.SetText(c, "0");
}

void Part2::DetailEvent(GuiApp& app, ControlId control) {
    View& view = app.view();
    // Filters apply on every change, like the program's other filtered fields.
    if (control == C::TypName || control == C::TypOverride) FilterCharacters(view, control, kTypeNameChars);
    if (control == C::TypSuffix) FilterCharacters(view, control, kSuffixChars);
    const int row = view.ListSelected(C::TypList);
    if (row < 0) return;
    SampleTypeEditor ed = EditorOf(app.state());
    ed.SetSelected(row);
    const std::string text = view.Text(control);
    switch (control) {
        case C::TypName:
            // A rename also updates the list row, so the list and the record show the same name.
            ed.Rename(text);
            view.ListSetText(C::TypList, row, text);
            break;
        case C::TypDescription:
            ed.SetField(Field::Description, text);
            break;
        case C::TypOverride:
            ed.SetField(Field::OverrideSuffix, text);
            break;
        case C::TypMatch:
            ed.SetField(Field::RegexEqu, text);
            break;
        case C::TypNotMatch:
            ed.SetField(Field::RegexNot, text);
            break;
        case C::TypCpr:
            ed.SetField(Field::TimeoutResult, text);
            break;
        case C::TypCpp:
            ed.SetField(Field::TimeoutSample, text);
            break;
        case C::TypPlus:
            ed.SetField(Field::TimeoutSamplePlus, text);
            break;
        case C::TypScript:
            ed.SetScript(text);
            break;
        case C::TypSuffix:
            ed.SetSuffixes(text);
            break;
        default:
            // Dispatch only passes detail controls here; returning skips the store.
            return;
    }
    StoreEditor(app.state(), ed);
}

// ---------------------------------------------------------------------------------------------------
// Configuration check

bool Part2::Check(GuiApp& app) {
    View& view = app.view();
    // Every control the check may colour is reset to black first, so a mark from an earlier check
    // does not stay.
    for (Control c : CheckResetControls()) Paint(view, c, TextColour::Black);
    CheckInput in;
    // Types come from GuiState and the other inputs from the controls' current text, so edits not
    // yet saved are checked.
    for (const gui::SampleType& t : app.state().sampleTypes) in.types.push_back(ToExtra(t));
    in.toolsText = view.Text(C::ProTools);
    in.resultsText = view.Text(C::ProResults);
    in.beforeSampleText = view.Text(C::ProBefore);
    in.afterSampleText = view.Text(C::ProAfter);
    in.ftpPath = view.Text(C::GenFtp);
    in.resultsDirectory = view.Text(C::GenResults);
    in.sampleName = view.Text(C::GenSampleName);
    in.vmInstance = view.Text(C::GenVmInstance);
    in.startCommand = view.Text(C::GenStartCmd);
    in.stopCommand = view.Text(C::GenStopCmd);
    in.revertCommand = view.Text(C::GenRevertCmd);
    CheckResult r = RunProfileCheck(in);
    if (r.ok) {
        Paint(view, Control::CheckResultLabel, TextColour::Green);
    } else {
        // On failure at most one control is marked red, besides the result label.
        if (r.marked) Paint(view, *r.marked, TextColour::Red);
        Paint(view, Control::CheckResultLabel, TextColour::Red);
    }
    view.SetText(C::CfgCheckResult, r.label);
    return r.ok;
}

// ---------------------------------------------------------------------------------------------------
// Script preview

void Part2::Preview(GuiApp& app, ControlId editor) {
    View& view = app.view();
    // With None the focused control is used. Ids not in kIds, and controls that are not script
    // editors, do nothing.
    if (editor == C::None) editor = view.Focused();
    std::optional<Control> control = ControlOf(editor);
    if (!control) return;
    ScriptKind kind = ScriptKindOf(*control);
    if (kind == ScriptKind::NotAnEditor) return;
    PreviewValues v;
    v.sampleSource = view.Text(C::MainSource);
    v.resultsDirectory = view.Text(C::GenResults);
    v.timestampSubfolders = view.Checked(C::GenTimestamp);
    v.ftpDirectory = view.Text(C::GenFtp);
    v.sampleName = view.Text(C::GenSampleName);
    // The override suffix is read from the field of whichever type is currently shown.
    v.overrideSuffix = view.Text(C::TypOverride);
    Today(v.year, v.month, v.day);
    std::optional<std::string> text = BuildPreview(kind, view.Text(editor), v);
    // When BuildPreview yields nothing, no dialog opens.
    if (text) app.prompter().Ask(std::string(kPreviewTitle), *text, Buttons::Ok);
}

// ---------------------------------------------------------------------------------------------------
// VM selection wizard

void Part2::VmWizard(GuiApp& app) {
    // The machine list is parsed in the format chosen by VirtualBoxGeneration(): 2 uses one
    // parser, 3 and 4 share another, and any other value shows the unsupported message.
    std::string output = extra::TrimSpaces(gui::CollectOutput("VBoxManage", {"list", "vms"}));
    std::vector<Machine> machines;
    switch (VirtualBoxGeneration()) {
        case 2:
            machines = ParseMachinesGen2(output);
            break;
        case 3:
        case 4:
            machines = ParseMachinesGen34(output);
            break;
        default:
            app.prompter().Ask(std::string(kWizardTitle), std::string(kWizardUnsupported), Buttons::Ok);
            return;
    }
    // An empty machine list opens no dialog.
    if (machines.empty()) return;
    std::string row = app.prompter().List(std::string(kWizardTitle), std::string(kWizardPrompt),
                                          std::string(kWizardColumns), std::string(kWizardWidths),
                                          MachineListText(machines), WindowId::Config);
    // An empty row leaves the field unchanged; otherwise the field gets the UUID taken from the
    // chosen row.
    if (!row.empty()) app.view().SetText(C::GenVmInstance, UuidOfRow(row));
}

void InstallPart2(Hooks& hooks, std::shared_ptr<Part2> p) {
    // Each lambda holds a copy of the shared pointer, so the Part2 lives as long as any installed
    // hook does.
    hooks.startup = [p](GuiApp& app) { p->Startup(app); };
    hooks.dispatch = [p](GuiApp& app, const Event& e) { p->Dispatch(app, e); };
    hooks.afterEvent = [p](GuiApp& app, const Event& e) { p->AfterEvent(app, e); };
    hooks.applyTooltips = [p](GuiApp& app, bool on) { p->ApplyTooltips(app, on); };
    hooks.pictureWindow = [p](GuiApp& app, int mode) { p->Picture(app, mode); };
}

}  // namespace sandock::gui::extra
