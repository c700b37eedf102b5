/*
 * Builds the text the preview dialog shows for a script editor. ScriptKindOf sorts the editors
 * into researcher scripts, proband scripts and plain lists, EditorOfPreviewButton maps a preview
 * button to its editor, and BuildPreview replaces the tokens with example or current values
 * according to the kind. Today supplies the local date used for the results path.
 */
#include "sandock/gui/preview.h"

#include <cstdio>
#include <ctime>

#include "sandock/exchange.h"
#include "sandock/text.h"

namespace sandock::gui {

ScriptKind ScriptKindOf(ControlId c) {
    switch (c) {
        case ControlId::ResBefore:
        case ControlId::ResWhile:
        case ControlId::ResAfter:
            return ScriptKind::Researcher;
        case ControlId::ProBefore:
        case ControlId::ProAfter:
        case ControlId::TypScript:
            return ScriptKind::Proband;
        case ControlId::ProTools:
        case ControlId::ProResults:
        case ControlId::TypSuffix:
            return ScriptKind::Plain;
        // Every other control, the preview buttons included, is not an editor.
        default:
            return ScriptKind::NotAnEditor;
    }
}

std::optional<ControlId> EditorOfPreviewButton(ControlId button) {
    switch (button) {
        case ControlId::ResBeforePreview:
            return ControlId::ResBefore;
        case ControlId::ResWhilePreview:
            return ControlId::ResWhile;
        case ControlId::ResAfterPreview:
            return ControlId::ResAfter;
        case ControlId::ProBeforePreview:
            return ControlId::ProBefore;
        case ControlId::ProAfterPreview:
            return ControlId::ProAfter;
        case ControlId::TypScriptPreview:
            return ControlId::TypScript;
        // ProTools, ProResults and TypSuffix have no button mapped here.
        default:
            return std::nullopt;
    }
}

std::optional<std::string> BuildPreview(ScriptKind kind, std::string_view text, const PreviewValues& v) {
    // An empty editor yields no preview, so the handler opens no dialog for it.
    if (kind == ScriptKind::NotAnEditor || text.empty()) return std::nullopt;
    if (kind == ScriptKind::Researcher) {
        std::string results = v.resultsDirectory;
        if (v.timestampSubfolders) {
            char date[32];
            // With timestamp subfolders the results path gains "/YYYY/MM/DD/", zero-padded,
            // appended directly to the directory text.
            std::snprintf(date, sizeof date, "/%04d/%02d/%02d/", v.year, v.month, v.day);
            results += date;
        }
        // The worker's own replacer, so that the preview shows what the worker will run.
        const exchange::ScriptTokens tokens{std::string(kExampleMd5), std::string(kExampleSample),
                                            v.sampleSource, results};
        const std::string out = exchange::ReplaceScriptTokens(text, tokens);
        return "*** Current working directory = " + v.ftpDirectory + " ***\n\n" + out;
    }
    if (kind == ScriptKind::Proband) {
        std::string name = v.sampleName;
        if (!v.overrideSuffix.empty()) name += "." + v.overrideSuffix;
        // %sample% is matched in any case; braces are then rewritten so "{x}" shows as
        // "content_of_x".
        std::string out = ReplaceAllIgnoreCase(text, "%sample%", name);
        out = ReplaceAll(out, "{", "content_of_");
        out = ReplaceAll(out, "}", "");
        return "*** Current working directory = temp-folder ***\n\n" + out;
    }
    // Plain lists are shown unchanged.
    return std::string(text);
}

void Today(int& year, int& month, int& day) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's tm; tm_year counts from 1900 and tm_mon from 0, hence the
    // adjustments.
    localtime_r(&now, &tm);
    year = tm.tm_year + 1900;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
}

}  // namespace sandock::gui
