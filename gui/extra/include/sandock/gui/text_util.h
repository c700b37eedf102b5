// Small text helpers shared by the editor, the check, the preview and the machine-list parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/text.h"

namespace sandock::gui::extra {

// Removes blanks (spaces and tabs) at both ends.
std::string TrimBlanks(std::string_view text);
// Removes spaces (only spaces) at both ends.
std::string TrimSpaces(std::string_view text);

// Every line of an editor's text, split at line feeds, empty lines included. An empty text has no
// lines (an untouched editor must not turn into one empty key line).
std::vector<std::string> EditorLines(std::string_view text);
// The lines joined with line feeds, as an editor shows them.
std::string JoinLines(const std::vector<std::string>& lines);

// The field's text as a decimal number (the profile's reading: blanks, sign, digits), clamped to 32 bits.
int32_t FieldNumber(std::string_view text);

}  // namespace sandock::gui::extra
