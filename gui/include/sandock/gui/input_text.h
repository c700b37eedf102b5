// What the GUI's input fields and editors take and give: the character filter, editor lines, one-line
// values, profile bytes shown as UTF-8 and back, numbers of a field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/gui/view.h"
#include "sandock/text.h"

namespace sandock::gui {

// "a-z", "A-Z" and "0-9" stand for their ranges; every other character for itself.
std::string ExpandCharSet(std::string_view allowed);

struct FilterResult {
    std::string text;
    int cursor = 0;
    bool changed = false;
};
// Keeps only the allowed characters; the cursor moves back by the number of removed characters
// (counted as characters, not bytes) and never below 0.
FilterResult FilterText(std::string_view text, int cursor, std::string_view allowed);
// Applies FilterText to a control of the view.
void FilterCharacters(View& view, ControlId control, std::string_view allowed);

// An editor's lines as they are saved: split at line feeds, blank lines (empty or blanks only) left out.
std::vector<std::string> EditorLines(std::string_view text);

// One-line values must not break the profile's line structure.
std::string OneLine(std::string_view text);

// Profile values are bytes; the toolkit takes only UTF-8. DisplayText shows valid UTF-8 as it is and every
// other byte as the Latin-1 character of that value (a path written in Latin-1 reads naturally), so no
// value ever reaches a widget empty or cut. BytesOfDisplay turns a widget's text back: unchanged, it gives
// `original` byte for byte; otherwise every line that is still shown as one of the original's lines gets
// that line's bytes back, and edited or new lines stay UTF-8 as typed.
std::string DisplayText(std::string_view bytes);
std::string BytesOfDisplay(std::string_view shown, std::string_view original);

// The field's text as a decimal number (the profile's reading: blanks, sign, digits), clamped to 32 bits.
int32_t FieldNumber(std::string_view text);

}  // namespace sandock::gui
