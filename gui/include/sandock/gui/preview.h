// The script preview: a script from the configuration window with its replacement tokens filled in by
// example values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sandock/gui/layout.h"

namespace sandock::gui {

inline constexpr std::string_view kPreviewTitle = "Script-Preview";
inline constexpr std::string_view kExampleMd5 = "a3cca2b2aa1e3b5b3b5aad99a8529074";
inline constexpr std::string_view kExampleSample = "a3cca2b2aa1e3b5b3b5aad99a8529074++00+exe";

enum class ScriptKind { Researcher, Proband, Plain, NotAnEditor };
// Which preview rules an editor follows; NotAnEditor for every other control.
ScriptKind ScriptKindOf(ControlId c);
// The editor a preview button belongs to.
std::optional<ControlId> EditorOfPreviewButton(ControlId button);

struct PreviewValues {
    std::string sampleSource;      // main window's Sample-Source field
    std::string resultsDirectory;  // results "Directory:" field
    bool timestampSubfolders = false;
    std::string ftpDirectory;             // "FTP-Directory:" field
    std::string sampleName;               // "Samplename:" field
    std::string overrideSuffix;           // the selected sample-type's "Override Suffix:" field
    int year = 1970, month = 1, day = 1;  // today
};

// The message box text, or nothing when the editor is empty or the control is no editor.
std::optional<std::string> BuildPreview(ScriptKind kind, std::string_view editorText, const PreviewValues& v);

// Today's date in local wall-clock time.
void Today(int& year, int& month, int& day);

}  // namespace sandock::gui
