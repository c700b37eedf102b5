// The "Sample-Types" tab: selecting, adding and removing types and editing the selected one. The records
// are the shared sample-type records of the GuiState, edited in place through a SampleTypeEditor.
#include "sandock/gui/type_editor.h"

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

bool TypeEditor::HandleControl(const Event& event) {
    switch (event.control) {
        case C::TypList:
            SelectType(event);
            return true;
        case C::TypFileTool:
            FileToolEvent();
            return true;
        case C::TypAdd:
            if (event.sub == ControlEvent::Clicked) AddType();
            return true;
        case C::TypRemove:
            if (event.sub == ControlEvent::Clicked) RemoveType();
            return true;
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
            DetailEvent(event.control);
            return true;
        default:
            return false;
    }
}

void TypeEditor::ClearDetails() {
    for (ControlId c : {C::TypName, C::TypDescription, C::TypOverride, C::TypMatch, C::TypNotMatch, C::TypCpr,
                        C::TypCpp, C::TypPlus, C::TypSuffix, C::TypScript}) {
        gui_.view.SetText(c, "");
        gui_.view.SetEnabled(c, false);
    }
    gui_.view.ListClear(C::TypFileTool);
    gui_.view.SetEnabled(C::TypFileTool, false);
}

void TypeEditor::ShowTypes() {
    gui_.view.ListClear(C::TypList);
    gui_.view.ListSelect(C::TypList, -1);
    ClearDetails();
    for (const SampleTypeSection& t : gui_.state.sampleTypes)
        gui_.view.ListAppend(C::TypList, t.name, t.active != 0);
}

void TypeEditor::ShowRecord() {
    GuiState& st = gui_.state;
    if (st.selectedType < 0 || st.selectedType >= static_cast<int>(st.sampleTypes.size())) return;
    const SampleTypeSection& t = st.sampleTypes[st.selectedType];
    for (ControlId c : kDetailControls) gui_.view.SetEnabled(c, true);
    gui_.view.SetText(C::TypName, t.name);
    gui_.view.SetText(C::TypDescription, t.description);
    gui_.view.SetText(C::TypOverride, t.overrideSuffix);
    gui_.view.SetText(C::TypMatch, t.regexEqu);
    gui_.view.SetText(C::TypNotMatch, t.regexNot);
    gui_.view.SetText(C::TypCpr, std::to_string(t.timeoutResult));
    gui_.view.SetText(C::TypCpp, std::to_string(t.timeoutSample));
    gui_.view.SetText(C::TypPlus, std::to_string(t.timeoutSamplePlus));
    ShowFileToolList(gui_.view, t.fileTool);
    gui_.view.SetText(C::TypSuffix, JoinLines(t.suffixes));
    gui_.view.SetText(C::TypScript, JoinLines(t.scripts));
}

void TypeEditor::SelectType(const Event& event) {
    SampleTypeEditor ed(gui_.state.sampleTypes, gui_.state.selectedType);
    // A flipped check mark belongs to its row's record even when another row is selected, so the next
    // save writes it.
    // A flipped mark changes what a run does: it counts as an edit, so Quit asks before it is lost.
    if (event.sub == ControlEvent::RowToggled && event.row >= 0) {
        const bool on = gui_.view.ListChecked(C::TypList, event.row);
        const bool was = event.row < static_cast<int>(gui_.state.sampleTypes.size()) &&
                         gui_.state.sampleTypes[event.row].active != 0;
        ed.SetActive(event.row, on);
        if (on != was) gui_.SetModified();
    }
    const int row = gui_.view.ListSelected(C::TypList);
    const bool show = row >= 0 && ed.Select(row, gui_.view.ListChecked(C::TypList, row));
    if (!show) return;
    // Showing a record fills editors the change detection watches; selecting changes nothing, so the
    // fingerprint is taken from what is shown now (edits before this event were already seen).
    ShowRecord();
    gui_.TakeFingerprint();
}

void TypeEditor::FileToolEvent() {
    if (gui_.view.ListSelected(C::TypList) < 0) return;
    SampleTypeEditor ed(gui_.state.sampleTypes, gui_.state.selectedType);
    FileToolStep step = ed.FileToolChosen(gui_.view.ListSelected(C::TypFileTool));
    if (step == FileToolStep::Nothing) return;
    if (step == FileToolStep::AskForProgram)
        ed.SetFileTool(gui_.prompter.ChooseFile(std::string(kCustomFileToolPrompt), ed.Current()->fileTool));
    if (!ed.Current()->fileTool.empty() || step == FileToolStep::Rebuild) gui_.SetModified();
    ShowFileToolList(gui_.view, ed.Current()->fileTool);
}

void TypeEditor::AddType() {
    SampleTypeEditor ed(gui_.state.sampleTypes, gui_.state.selectedType);
    ed.SetSelected(gui_.view.ListSelected(C::TypList));  // the row the user sees selected is the one copied
    Answer answer = Answer::No;
    if (ed.HasSelection())
        answer = (gui_.prompter.Ask("Sandock", std::string(kCopyQuestion), Buttons::YesNoCancel));
    bool modified = false;
    const int index = ed.Add(answer, &modified);
    if (index < 0) return;
    gui_.SetModified();
    // The row shows the record's own mark: a copy of an active type is active, a new type is not.
    gui_.view.ListAppend(C::TypList, ed.types()[index].name, ed.types()[index].active != 0);
    gui_.view.ListSelect(C::TypList, index);
    ShowRecord();
}

void TypeEditor::RemoveType() {
    const int row = gui_.view.ListSelected(C::TypList);
    if (row < 0) return;
    SampleTypeEditor ed(gui_.state.sampleTypes, gui_.state.selectedType);
    ed.SetSelected(row);
    Answer a =
        gui_.prompter.Ask("Sandock", RemoveQuestion(gui_.view.ListText(C::TypList, row)), Buttons::YesNo);
    bool modified = false;
    if (!ed.Remove((a), &modified)) return;
    gui_.SetModified();
    gui_.view.ListRemove(C::TypList, row);
    gui_.view.ListSelect(C::TypList, -1);
    for (ControlId c : kDetailControls) gui_.view.SetEnabled(c, false);
    for (ControlId c : {C::TypName, C::TypDescription, C::TypOverride, C::TypMatch, C::TypNotMatch,
                        C::TypSuffix, C::TypScript})
        gui_.view.SetText(c, "");
    gui_.view.ListClear(C::TypFileTool);
    for (ControlId c : {C::TypCpr, C::TypCpp, C::TypPlus}) gui_.view.SetText(c, "0");
}

void TypeEditor::DetailEvent(ControlId control) {
    // Filters apply on every change, like the program's other filtered fields.
    if (control == C::TypName || control == C::TypOverride)
        FilterCharacters(gui_.view, control, kTypeNameChars);
    if (control == C::TypSuffix) FilterCharacters(gui_.view, control, kSuffixChars);
    const int row = gui_.view.ListSelected(C::TypList);
    if (row < 0) return;
    SampleTypeEditor ed(gui_.state.sampleTypes, gui_.state.selectedType);
    ed.SetSelected(row);
    const std::string text = gui_.view.Text(control);
    switch (control) {
        case C::TypName:
            ed.Rename(text);
            gui_.view.ListSetText(C::TypList, row, text);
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
