/*
 * Turns sample-type records into list and editor state and back: ReadSampleTypes loads and
 * normalises them from a profile, FormatSampleTypes writes them as section text, and
 * SampleTypeEditor changes them. The editor works on a records vector and a selected index given
 * by its caller, so every change lands in the caller's data. Methods that act on the current
 * record do nothing and return false or Nothing when there is none, so a row must be selected
 * first. Add and Remove take the answer of a prompt the caller has already shown and report an
 * edit through an optional flag. Section names carry the "type-" prefix, and a record's name is
 * the text after it.
 */
#include "sandock/gui/sample_types.h"

#include <algorithm>
#include <limits>

#include "sandock/gui/input_text.h"
#include "sandock/profile_keys.h"

namespace sandock::gui {

namespace {

// The section name from its sixth character on: the text after "type-".
std::string NameOfSection(std::string_view section) {
    // The prefix is not checked; a section of five characters or fewer gives an empty name, and
    // "type-New" gives "New".
    return section.size() > 5 ? std::string(section.substr(5)) : std::string();
}

}  // namespace

// The first item is always the default tool. A set tool shows its path, cut to its last 25
// characters behind "..." when longer, so a 30-character path loses its first 5; the selection is
// then 1, and 0 when no tool is set.
FileToolList BuildFileToolList(std::string_view fileTool) {
    FileToolList list;
    list.items.emplace_back(kDefaultFileToolItem);
    if (fileTool.empty()) {
        list.items.emplace_back("Custom File-Tool ...");
        list.selected = 0;
    } else if (fileTool.size() <= 25) {
        list.items.push_back("Custom File-Tool (" + std::string(fileTool) + ")");
        list.selected = 1;
    } else {
        list.items.push_back("Custom File-Tool (..." + std::string(fileTool.substr(fileTool.size() - 25)) +
                             ")");
        list.selected = 1;
    }
    return list;
}

std::string RemoveQuestion(std::string_view rowText) {
    // The row text is put in as given, with nothing after it.
    return "Really remove sample-type " + std::string(rowText);
}

// Any nonzero active value becomes 1 (5 gives 1), and each timeout is passed through ClampToInt32.
void NormaliseSampleType(SampleTypeSection& t) {
    t.active = t.active != 0 ? 1 : 0;
    t.timeoutResult = ClampToInt32(t.timeoutResult);
    t.timeoutSample = ClampToInt32(t.timeoutSample);
    t.timeoutSamplePlus = ClampToInt32(t.timeoutSamplePlus);
}

std::vector<SampleTypeSection> ReadSampleTypes(Profile& profile) {
    std::vector<SampleTypeSection> types = ReadSampleTypeSections(profile);
    for (SampleTypeSection& t : types) NormaliseSampleType(t);
    return types;
}

// Each record gives a bracketed header and then its keys in a fixed order. Numbers go through
// std::to_string and texts through OneLine. Every suffix and script entry is written on its own
// line under the same repeated key.
std::string FormatSampleTypes(const std::vector<SampleTypeSection>& types) {
    std::string out;
    for (const SampleTypeSection& t : types) {
        out += "[" + OneLine(t.section) + "]\n";
        AppendKeyLine(out, keys::kTypeActive.key, std::to_string(t.active));
        AppendKeyLine(out, keys::kTypeDescription.key, OneLine(t.description));
        AppendKeyLine(out, keys::kTypeOverrideSuffix.key, OneLine(t.overrideSuffix));
        AppendKeyLine(out, keys::kTypeRegexEqu.key, OneLine(t.regexEqu));
        AppendKeyLine(out, keys::kTypeRegexNot.key, OneLine(t.regexNot));
        AppendKeyLine(out, keys::kTypeFileTool.key, OneLine(t.fileTool));
        AppendKeyLine(out, keys::kTypeTimeoutResult.key, std::to_string(t.timeoutResult));
        AppendKeyLine(out, keys::kTypeTimeoutSample.key, std::to_string(t.timeoutSample));
        AppendKeyLine(out, keys::kTypeTimeoutSamplePlus.key, std::to_string(t.timeoutSamplePlus));
        for (const std::string& s : t.suffixes) AppendKeyLine(out, keys::kTypeSuffix.key, OneLine(s));
        for (const std::string& s : t.scripts) AppendKeyLine(out, keys::kTypeScript.key, OneLine(s));
    }
    return out;
}

// The selection is cleared because an old index would point into a different list.
void SampleTypeEditor::Reset(std::vector<SampleTypeSection> types) {
    *types_ = std::move(types);
    *selected_ = -1;
}

// An out-of-range row returns false and leaves the selection as it was; a valid row also takes the
// row's check mark into the record.
bool SampleTypeEditor::Select(int row, bool checked) {
    if (row < 0 || row >= static_cast<int>(types_->size())) return false;
    *selected_ = row;
    (*types_)[row].active = checked ? 1 : 0;
    return true;
}

// This changes only the mark and never the selection, so a row that is not selected can be
// toggled; rows out of range are ignored.
void SampleTypeEditor::SetActive(int row, bool checked) {
    if (row >= 0 && row < static_cast<int>(types_->size())) (*types_)[row].active = checked ? 1 : 0;
}

// The section is rebuilt from the new name without any clash check; DuplicateTypeName finds
// clashes across the whole list.
bool SampleTypeEditor::Rename(std::string_view name) {
    SampleTypeSection* t = Current();
    if (!t) return false;
    t->name = std::string(name);
    t->section = "type-" + t->name;
    return true;
}

bool SampleTypeEditor::SetField(Field field, std::string_view text) {
    SampleTypeSection* t = Current();
    if (!t) return false;
    switch (field) {
        case Field::Description:
            t->description = std::string(text);
            break;
        case Field::OverrideSuffix:
            t->overrideSuffix = std::string(text);
            break;
        case Field::RegexEqu:
            t->regexEqu = std::string(text);
            break;
        case Field::RegexNot:
            t->regexNot = std::string(text);
            break;
        // Only the three timeouts go through FieldNumber; the text fields are stored exactly as
        // typed.
        case Field::TimeoutResult:
            t->timeoutResult = FieldNumber(text);
            break;
        case Field::TimeoutSample:
            t->timeoutSample = FieldNumber(text);
            break;
        case Field::TimeoutSamplePlus:
            t->timeoutSamplePlus = FieldNumber(text);
            break;
    }
    return true;
}

bool SampleTypeEditor::SetScript(std::string_view editorText) {
    SampleTypeSection* t = Current();
    if (!t) return false;
    // The editor text becomes one entry per line, and the whole list is replaced, not merged.
    t->scripts = SplitAtLineFeeds(editorText, true);
    return true;
}

bool SampleTypeEditor::SetSuffixes(std::string_view editorText) {
    SampleTypeSection* t = Current();
    if (!t) return false;
    t->suffixes = SplitAtLineFeeds(editorText, true);
    return true;
}

// Item 0 on a set tool clears it (Rebuild). Item 1 on an empty tool asks for a program. Any other
// pairing, such as item 1 when a tool is already set, changes nothing.
FileToolStep SampleTypeEditor::FileToolChosen(int item) {
    SampleTypeSection* t = Current();
    if (!t) return FileToolStep::Nothing;
    if (item == 0 && !t->fileTool.empty()) {
        t->fileTool.clear();
        return FileToolStep::Rebuild;
    }
    if (item == 1 && t->fileTool.empty()) return FileToolStep::AskForProgram;
    return FileToolStep::Nothing;
}

void SampleTypeEditor::SetFileTool(std::string_view path) {
    // Without a current record the path is dropped; an empty path leaves the type with no custom
    // tool.
    if (SampleTypeSection* t = Current()) t->fileTool = std::string(path);
}

namespace {

bool SectionTaken(const std::vector<SampleTypeSection>& types, std::string_view section) {
    // Both sides are lowercased in ASCII, so "type-New" and "TYPE-new" count as the same section.
    const std::string wanted = ToLowerAscii(section);
    for (const SampleTypeSection& t : types)
        if (ToLowerAscii(t.section) == wanted) return true;
    return false;
}

// `section`, or with "_2", "_3" ... appended when a type of that name exists (readers compare section
// names without regard to letter case).
std::string FreeSection(const std::vector<SampleTypeSection>& types, const std::string& section) {
    if (!SectionTaken(types, section)) return section;
    // When "type-New" and "type-New_2" are both taken, this returns "type-New_3". The list is
    // finite, so some number is always free.
    for (int n = 2;; ++n) {
        std::string candidate = section + "_" + std::to_string(n);
        if (!SectionTaken(types, candidate)) return candidate;
    }
}

}  // namespace

std::string DuplicateTypeName(const std::vector<SampleTypeSection>& types) {
    // Each record is compared with every earlier one, and the later record's name of the first
    // clashing pair is returned. For "type-A" followed by "type-a" the result is "a"; an empty
    // string means no clash.
    for (size_t i = 0; i < types.size(); ++i)
        for (size_t k = 0; k < i; ++k)
            if (ToLowerAscii(types[k].section) == ToLowerAscii(types[i].section)) return types[i].name;
    return "";
}

// With no selection the answer is ignored and a new type is made. With a selection, Cancel returns
// -1 before the modified flag is set, Yes copies the selected record with all its fields, and No
// makes a fresh one. The new record is appended and selected, and its index is returned.
int SampleTypeEditor::Add(Answer copyAnswer, bool* modified) {
    bool copy = false;
    if (HasSelection()) {
        if (copyAnswer == Answer::Cancel) return -1;
        copy = copyAnswer == Answer::Yes;
    }
    if (modified) *modified = true;
    SampleTypeSection t;
    if (copy) {
        t = (*types_)[*selected_];
        // A copy of "type-Foo" starts as "type-Copy_of_Foo" before FreeSection makes it unique.
        t.section = "type-Copy_of_" + NameOfSection((*types_)[*selected_].section);
    } else {
        t.section = "type-New";
        t.description = std::string(kNewTypeDescription);
    }
    // A second type of the same name would be saved as a section that no reader ever gets to.
    t.section = FreeSection(*types_, t.section);
    t.name = NameOfSection(t.section);
    types_->push_back(std::move(t));
    *selected_ = static_cast<int>(types_->size()) - 1;
    return *selected_;
}

bool SampleTypeEditor::Remove(Answer answer, bool* modified) {
    // Only a selection confirmed with Yes is erased; the selection is then cleared because its
    // index no longer names the same record.
    if (!HasSelection() || answer != Answer::Yes) return false;
    if (modified) *modified = true;
    types_->erase(types_->begin() + *selected_);
    *selected_ = -1;
    return true;
}

}  // namespace sandock::gui
