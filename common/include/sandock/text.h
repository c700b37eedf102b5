// Small text helpers every program of the system uses (portable: the agent links them too).
#pragma once

#include <string>
#include <string_view>

namespace sandock {

// ASCII letters only; other bytes stay as they are.
std::string ToLowerAscii(std::string_view text);
// Every occurrence of from, left to right; replaced text is not searched again. An empty from changes
// nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// The same, comparing without regard to ASCII letter case.
std::string ReplaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to);

// Blanks (spaces and tabs) removed at both ends.
std::string TrimBlanks(std::string_view text);
// Every character of set removed at both ends.
std::string TrimChars(std::string_view text, std::string_view set);
// True when the text holds a control character (a byte below 0x20, or 0x7F).
bool HasControlCharacters(std::string_view text);
// A directory setting as a prefix for plain concatenation: "/" added when it does not end in one.
// Empty stays empty (a missing setting must not turn into the root directory).
std::string AsDirectory(std::string_view directory);

}  // namespace sandock
