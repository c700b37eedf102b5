// Small text helpers every program of the system uses (portable: the agent links them too).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sandock {

// ASCII letters only; other bytes stay as they are.
std::string ToLowerAscii(std::string_view text);
// Every occurrence of from, left to right; replaced text is not searched again. An empty from changes
// nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// The same, comparing without regard to ASCII letter case.
std::string ReplaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to);

// The lines of a text split at line feeds (an editor's text, a command list), empty lines included; an
// empty text has none. A final line feed ends the last line, or, with emptyLastLine, starts an empty one,
// so that JoinLines gives the text back whole.
std::vector<std::string> SplitAtLineFeeds(std::string_view text, bool emptyLastLine);
// The lines joined with line feeds between them.
std::string JoinLines(const std::vector<std::string>& lines);

// Blanks (spaces and tabs) removed at both ends.
std::string TrimBlanks(std::string_view text);
// Every character of set removed at both ends.
std::string TrimChars(std::string_view text, std::string_view set);
// A text from outside (a guest's file name, a rule's description) for one log or report line: every
// control character (a byte below 0x20, or 0x7F) becomes "?", so it stays on its line and cannot steer a
// terminal. One byte for one byte: the run log and the plug-ins' findings have always had this form.
std::string Printable(std::string_view text);
// The same for a text that may be of any length (a row another host wrote into the sample queue): at
// most maxBytes of it, followed by "..." when it was cut.
std::string PrintableHead(std::string_view text, size_t maxBytes);
// A text from outside written so that it can be told back and reaches no terminal: every control
// character (a byte below 0x20, or 0x7F) and every byte of `also` becomes \xNN (two lower-case hex
// digits); with c1, so does the UTF-8 form of U+0080 to U+009F (a terminal may read U+009B as the start
// of an escape sequence). The post-processing's report fields and the plug-ins' indicator values.
std::string HexEscaped(std::string_view text, std::string_view also = {}, bool c1 = true);
// True when the text holds a control character (a byte below 0x20, or 0x7F).
bool HasControlCharacters(std::string_view text);
// A directory setting as a prefix for plain concatenation: "/" added when it does not end in one.
// Empty stays empty (a missing setting must not turn into the root directory).
std::string AsDirectory(std::string_view directory);

}  // namespace sandock
