/*
 * Maps editor and preview-button controls to the kind of script they hold, and builds the text
 * that an F1 preview shows. ScriptKindOf classifies an editor, and EditorOfPreviewButton finds the
 * editor behind a preview button. BuildPreview then rewrites that editor's text with example or
 * configured values, according to its kind. Today supplies a local date that can fill the year,
 * month and day of PreviewValues.
 */
#include "sandock/gui/preview.h"

#include <cstdio>
#include <ctime>

#include "sandock/gui/text_util.h"

namespace sandock::gui::extra {

// Every control not listed here, the preview buttons included, is NotAnEditor, which BuildPreview
// turns into no preview.
ScriptKind ScriptKindOf(Control c) {
    switch (c) {
        case Control::CprBeforeEditor:
        case Control::CprWhileEditor:
        case Control::CprAfterEditor:
            return ScriptKind::Researcher;
        case Control::CppBeforeEditor:
        case Control::CppAfterEditor:
        case Control::ScriptEditor:
            return ScriptKind::Proband;
        case Control::ToolsEditor:
        case Control::ResultsEditor:
        case Control::SuffixEditor:
            return ScriptKind::Plain;
        default:
            return ScriptKind::NotAnEditor;
    }
}

// Only the six script preview buttons have an editor; any other control yields nullopt.
std::optional<Control> EditorOfPreviewButton(Control button) {
    switch (button) {
        case Control::CprBeforePreview:
            return Control::CprBeforeEditor;
        case Control::CprWhilePreview:
            return Control::CprWhileEditor;
        case Control::CprAfterPreview:
            return Control::CprAfterEditor;
        case Control::CppBeforePreview:
            return Control::CppBeforeEditor;
        case Control::CppAfterPreview:
            return Control::CppAfterEditor;
        case Control::ScriptPreview:
            return Control::ScriptEditor;
        default:
            return std::nullopt;
    }
}

// An empty editor also yields nullopt, so no preview is shown for it. Plain kinds come back
// unchanged, without the working-directory header.
std::optional<std::string> BuildPreview(ScriptKind kind, std::string_view text, const PreviewValues& v) {
    if (kind == ScriptKind::NotAnEditor || text.empty()) return std::nullopt;
    if (kind == ScriptKind::Researcher) {
        std::string results = v.resultsDirectory;
        // The date is appended after the results directory as entered, with zero-padded fields:
        // year 7, month 3, day 9 gives "/0007/03/09/".
        if (v.timestampSubfolders) {
            char date[32];
            std::snprintf(date, sizeof date, "/%04d/%02d/%02d/", v.year, v.month, v.day);
            results += date;
        }
        // Each pass works on the output of the previous one, so token text brought in by an
        // earlier value (sampleSource containing %results%, say) is replaced by a later pass.
        // Within one pass the inserted text is not rescanned.
        std::string out = ReplaceAllIgnoreCase(text, "%md5%", kExampleMd5);
        out = ReplaceAllIgnoreCase(out, "%sample%", kExampleSample);
        out = ReplaceAllIgnoreCase(out, "%samplesource%", v.sampleSource);
        out = ReplaceAllIgnoreCase(out, "%results%", results);
        return "*** Current working directory = " + v.ftpDirectory + " ***\n\n" + out;
    }
    if (kind == ScriptKind::Proband) {
        // The shown name is the sample name plus the override suffix, so "x" and "exe" make
        // "x.exe". The braces then turn into the content-of form, so "{%sample%}" previews as
        // "content_of_x.exe".
        std::string name = v.sampleName;
        if (!v.overrideSuffix.empty()) name += "." + v.overrideSuffix;
        std::string out = ReplaceAllIgnoreCase(text, "%sample%", name);
        out = ReplaceAll(out, "{", "content_of_");
        out = ReplaceAll(out, "}", "");
        return "*** Current working directory = temp-folder ***\n\n" + out;
    }
    return std::string(text);
}

// localtime_r fills a struct tm whose year counts from 1900 and whose month starts at 0, hence the
// two offsets.
void Today(int& year, int& month, int& day) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    year = tm.tm_year + 1900;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
}

}  // namespace sandock::gui::extra
