// The preview of a script editor's text as the worker will run it (preview.cpp builds it).
#include "sandock/gui/app.h"
#include "sandock/gui/preview.h"

namespace sandock::gui {

using C = ControlId;

void GuiApp::Preview(ControlId editor) {
    if (editor == C::None) editor = view_.Focused();
    if (editor == C::None) return;
    ScriptKind kind = ScriptKindOf(editor);
    if (kind == ScriptKind::NotAnEditor) return;
    PreviewValues v;
    v.sampleSource = view_.Text(C::MainSource);
    v.resultsDirectory = view_.Text(C::GenResults);
    v.timestampSubfolders = view_.Checked(C::GenTimestamp);
    v.ftpDirectory = view_.Text(C::GenFtp);
    v.sampleName = view_.Text(C::GenSampleName);
    v.overrideSuffix = view_.Text(C::TypOverride);
    Today(v.year, v.month, v.day);
    std::optional<std::string> text = BuildPreview(kind, view_.Text(editor), v);
    if (text) prompter_.Ask(std::string(kPreviewTitle), *text, Buttons::Ok);
}

}  // namespace sandock::gui
