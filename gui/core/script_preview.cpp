// The preview of a script editor's text as the worker will run it (preview.cpp builds it).
#include "sandock/gui/script_preview.h"

#include "sandock/gui/preview.h"

namespace sandock::gui {

using C = ControlId;

// All six preview buttons are claimed even for events that are not clicks, so no other handler
// sees them. Only a click builds a preview, and only when the button maps to an editor.
bool ScriptPreview::HandleControl(const Event& event) {
    switch (event.control) {
        case C::ResBeforePreview:
        case C::ResWhilePreview:
        case C::ResAfterPreview:
        case C::ProBeforePreview:
        case C::ProAfterPreview:
        case C::TypScriptPreview:
            if (event.sub == ControlEvent::Clicked) {
                if (auto editor = EditorOfPreviewButton(event.control)) Show(*editor);
            }
            return true;
        default:
            return false;
    }
}

void ScriptPreview::Show(ControlId editor) {
    // With no editor given, the focused control is used. Nothing is shown when no control has
    // focus, when that control is not a script editor, or when BuildPreview returns no text.
    if (editor == C::None) editor = gui_.view.Focused();
    if (editor == C::None) return;
    ScriptKind kind = ScriptKindOf(editor);
    if (kind == ScriptKind::NotAnEditor) return;
    PreviewValues v;
    // The preview takes the current on-screen values, not saved ones, so unsaved edits show in it.
    v.sampleSource = gui_.view.Text(C::MainSource);
    v.resultsDirectory = gui_.view.Text(C::GenResults);
    v.timestampSubfolders = gui_.view.Checked(C::GenTimestamp);
    v.ftpDirectory = gui_.view.Text(C::GenFtp);
    v.sampleName = gui_.view.Text(C::GenSampleName);
    v.overrideSuffix = gui_.view.Text(C::TypOverride);
    Today(v.year, v.month, v.day);
    std::optional<std::string> text = BuildPreview(kind, gui_.view.Text(editor), v);
    if (text) gui_.prompter.Ask(std::string(kPreviewTitle), *text, Buttons::Ok);
}

}  // namespace sandock::gui
