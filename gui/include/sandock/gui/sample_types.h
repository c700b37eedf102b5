// The sample-type editor's records and state, without any toolkit: the window code forwards the events
// of the "Sample-Types" tab here and mirrors the results into its controls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/gui/view.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"

namespace sandock::gui {

// The editor works on the shared record of a "[type-NAME]" section (`SampleTypeSection`,
// sandock/profile_keys.h), with one rule for every value that comes in: `active` is 0 or 1, the timeouts
// lie in the 32-bit range.

// Applies that rule to a record read from a file.
void NormaliseSampleType(SampleTypeSection& type);

// The characters the type-name and override-suffix fields and the suffix editor accept.
inline constexpr std::string_view kTypeNameChars = "a-zA-Z0-9_";
inline constexpr std::string_view kSuffixChars = "a-zA-Z0-9_\n";

inline constexpr std::string_view kDefaultFileToolItem = "Default File-Tool";
inline constexpr std::string_view kCustomFileToolPrompt = "Select a program that returns one string ...";
inline constexpr std::string_view kCopyQuestion = "Do you want to copy the actual shown values?";
inline constexpr std::string_view kNewTypeDescription = "Give it a fitting name!";

struct FileToolList {
    std::vector<std::string> items;
    int selected = 0;
};
// The two items of the file-tool list for a record's file_tool, and which one is selected.
FileToolList BuildFileToolList(std::string_view fileTool);

// "Really remove sample-type " + the row's text.
std::string RemoveQuestion(std::string_view rowText);

// Reads every sample-type section of an open profile, in file order (names, active values, texts,
// numbers, then the suffix and script lines of the first section of each name).
std::vector<SampleTypeSection> ReadSampleTypes(Profile& profile);
// The sample-type sections as the GUI saves them: header, fixed keys, suffix lines, script lines; each
// line "key = value" ended by LF, values as held (not encoded).
std::string FormatSampleTypes(const std::vector<SampleTypeSection>& types);

enum class Field {
    Description,
    OverrideSuffix,
    RegexEqu,
    RegexNot,
    TimeoutResult,
    TimeoutSample,
    TimeoutSamplePlus
};

// What the file-tool list handler has to do after a choice.
enum class FileToolStep { Nothing, Rebuild, AskForProgram };

// The name of a type whose section name (compared without regard to letter case, as readers do) an
// earlier type already has; "" when all are distinct.
std::string DuplicateTypeName(const std::vector<SampleTypeSection>& types);

// Works on records held elsewhere (the GuiState's), by reference; a default-constructed editor holds its
// own (tests).
class SampleTypeEditor {
  public:
    SampleTypeEditor() : types_(&own_), selected_(&ownSelected_) {}
    SampleTypeEditor(std::vector<SampleTypeSection>& types, int& selected)
        : types_(&types), selected_(&selected) {
        SetSelected(selected);
    }
    SampleTypeEditor(const SampleTypeEditor&) = delete;
    SampleTypeEditor& operator=(const SampleTypeEditor&) = delete;

    std::vector<SampleTypeSection>& types() { return *types_; }
    const std::vector<SampleTypeSection>& types() const { return *types_; }
    int selected() const { return *selected_; }
    bool HasSelection() const { return *selected_ >= 0 && *selected_ < static_cast<int>(types_->size()); }
    SampleTypeSection* Current() { return HasSelection() ? &(*types_)[*selected_] : nullptr; }

    // A full profile load: new records, nothing selected.
    void Reset(std::vector<SampleTypeSection> types);
    // Takes over a selection kept elsewhere (-1 or out of range: none).
    void SetSelected(int index) {
        *selected_ = index >= 0 && index < static_cast<int>(types_->size()) ? index : -1;
    }

    // The type list reports a selected row (row < 0: none) and whether its check mark is set.
    // True when a record is now selected and must be shown.
    bool Select(int row, bool checked);
    // Mirrors a check-mark change of a row into its record (does not count as a modification).
    void SetActive(int row, bool checked);

    // The type-name field's text, already filtered. Returns the new row text, or nothing selected: false.
    bool Rename(std::string_view name);
    bool SetField(Field field, std::string_view text);
    bool SetScript(std::string_view editorText);
    bool SetSuffixes(std::string_view editorText);  // already filtered

    // The file-tool list reports its selected item (0 default, 1 custom).
    FileToolStep FileToolChosen(int item);
    // The result of the program chooser (empty when cancelled).
    void SetFileTool(std::string_view path);

    // "Add" with the answer to the copy question (ignored when nothing is selected). Returns the index
    // of the new record, or -1 when cancelled. Sets *modified when a record was added.
    int Add(Answer copyAnswer, bool* modified);
    // "Remove" after the user answered the question. True when a record was removed.
    bool Remove(Answer answer, bool* modified);

  private:
    std::vector<SampleTypeSection> own_;
    int ownSelected_ = -1;
    std::vector<SampleTypeSection>* types_;
    int* selected_;
};

}  // namespace sandock::gui
