// The "Sample-Types" tab: selecting, adding and removing types and editing the selected one. The records
// are the shared sample-type records of the GuiState, edited in place through a SampleTypeEditor.
#include "sandock/gui/app.h"
#include "sandock/gui/input_text.h"
#include "sandock/gui/sample_types.h"

namespace sandock::gui {

namespace {

using C = ControlId;

// The controls that show the selected type's values.
constexpr ControlId kDetailControls[] = {C::TypName,     C::TypDescription, C::TypOverride, C::TypMatch,
                                         C::TypNotMatch, C::TypFileTool,    C::TypSuffix,   C::TypScript,
                                         C::TypCpr,      C::TypCpp,         C::TypPlus};

void ShowFileToolList(View& view, std::string_view fileTool) {
    FileToolList list = BuildFileToolList(fileTool);
    view.ListClear(C::TypFileTool);
    for (const std::string& item : list.items) view.ListAppend(C::TypFileTool, item, false);
    view.ListSelect(C::TypFileTool, list.selected);
}

}  // namespace

void GuiApp::ShowRecord() {
    GuiState& st = state_;
    if (st.selectedType < 0 || st.selectedType >= static_cast<int>(st.sampleTypes.size())) return;
    const SampleTypeSection& t = st.sampleTypes[st.selectedType];
    for (ControlId c : kDetailControls) view_.SetEnabled(c, true);
    view_.SetText(C::TypName, t.name);
    view_.SetText(C::TypDescription, t.description);
    view_.SetText(C::TypOverride, t.overrideSuffix);
    view_.SetText(C::TypMatch, t.regexEqu);
    view_.SetText(C::TypNotMatch, t.regexNot);
    view_.SetText(C::TypCpr, std::to_string(t.timeoutResult));
    view_.SetText(C::TypCpp, std::to_string(t.timeoutSample));
    view_.SetText(C::TypPlus, std::to_string(t.timeoutSamplePlus));
    ShowFileToolList(view_, t.fileTool);
    view_.SetText(C::TypSuffix, JoinLines(t.suffixes));
    view_.SetText(C::TypScript, JoinLines(t.scripts));
}

void GuiApp::SelectType(const Event& event) {
    SampleTypeEditor ed(state_.sampleTypes, state_.selectedType);
    // A flipped check mark belongs to its row's record even when another row is selected, so the next
    // save writes it.
    // A flipped mark changes what a run does: it counts as an edit, so Quit asks before it is lost.
    if (event.sub == ControlEvent::RowToggled && event.row >= 0) {
        const bool on = view_.ListChecked(C::TypList, event.row);
        const bool was = event.row < static_cast<int>(state_.sampleTypes.size()) &&
                         state_.sampleTypes[event.row].active != 0;
        ed.SetActive(event.row, on);
        if (on != was) SetModified();
    }
    const int row = view_.ListSelected(C::TypList);
    const bool show = row >= 0 && ed.Select(row, view_.ListChecked(C::TypList, row));
    if (!show) return;
    // Showing a record fills editors the change detection watches; selecting changes nothing, so the
    // fingerprint is taken from what is shown now (edits before this event were already seen).
    ShowRecord();
    TakeFingerprint();
}

void GuiApp::FileToolEvent() {
    if (view_.ListSelected(C::TypList) < 0) return;
    SampleTypeEditor ed(state_.sampleTypes, state_.selectedType);
    FileToolStep step = ed.FileToolChosen(view_.ListSelected(C::TypFileTool));
    if (step == FileToolStep::Nothing) return;
    if (step == FileToolStep::AskForProgram)
        ed.SetFileTool(prompter_.ChooseFile(std::string(kCustomFileToolPrompt), ed.Current()->fileTool));
    if (!ed.Current()->fileTool.empty() || step == FileToolStep::Rebuild) SetModified();
    ShowFileToolList(view_, ed.Current()->fileTool);
}

void GuiApp::AddType() {
    SampleTypeEditor ed(state_.sampleTypes, state_.selectedType);
    ed.SetSelected(view_.ListSelected(C::TypList));  // the row the user sees selected is the one copied
    Answer answer = Answer::No;
    if (ed.HasSelection())
        answer = (prompter_.Ask("Sandock", std::string(kCopyQuestion), Buttons::YesNoCancel));
    bool modified = false;
    const int index = ed.Add(answer, &modified);
    if (index < 0) return;
    SetModified();
    // The row shows the record's own mark: a copy of an active type is active, a new type is not.
    view_.ListAppend(C::TypList, ed.types()[index].name, ed.types()[index].active != 0);
    view_.ListSelect(C::TypList, index);
    ShowRecord();
}

void GuiApp::RemoveType() {
    const int row = view_.ListSelected(C::TypList);
    if (row < 0) return;
    SampleTypeEditor ed(state_.sampleTypes, state_.selectedType);
    ed.SetSelected(row);
    Answer a = prompter_.Ask("Sandock", RemoveQuestion(view_.ListText(C::TypList, row)), Buttons::YesNo);
    bool modified = false;
    if (!ed.Remove((a), &modified)) return;
    SetModified();
    view_.ListRemove(C::TypList, row);
    view_.ListSelect(C::TypList, -1);
    for (ControlId c : kDetailControls) view_.SetEnabled(c, false);
    for (ControlId c : {C::TypName, C::TypDescription, C::TypOverride, C::TypMatch, C::TypNotMatch,
                        C::TypSuffix, C::TypScript})
        view_.SetText(c, "");
    view_.ListClear(C::TypFileTool);
    for (ControlId c : {C::TypCpr, C::TypCpp, C::TypPlus}) view_.SetText(c, "0");
}

void GuiApp::DetailEvent(ControlId control) {
    // Filters apply on every change, like the program's other filtered fields.
    if (control == C::TypName || control == C::TypOverride) FilterCharacters(view_, control, kTypeNameChars);
    if (control == C::TypSuffix) FilterCharacters(view_, control, kSuffixChars);
    const int row = view_.ListSelected(C::TypList);
    if (row < 0) return;
    SampleTypeEditor ed(state_.sampleTypes, state_.selectedType);
    ed.SetSelected(row);
    const std::string text = view_.Text(control);
    switch (control) {
        case C::TypName:
            ed.Rename(text);
            view_.ListSetText(C::TypList, row, text);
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
            return;
    }
}

}  // namespace sandock::gui
