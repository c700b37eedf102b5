/*
 * Cleans and converts text passing between the GUI's controls and the profile. ExpandCharSet and
 * FilterText keep only the allowed characters of an entry and move the cursor back by what was
 * removed, and FilterCharacters applies this to a control of the View. DisplayText turns arbitrary
 * bytes into valid UTF-8 for the widgets, and BytesOfDisplay maps an edited display text back to
 * the original bytes of the lines left untouched. EditorLines, OneLine and FieldNumber prepare
 * editor and entry text for saving.
 */
#include "sandock/gui/input_text.h"

#include "sandock/profile.h"

namespace sandock::gui {

// The ranges a-z, A-Z and 0-9 are expanded only when spelled exactly so; every other character, a
// lone '-' included, is taken as itself. Example: "a-z_" gives the 26 lower-case letters followed
// by '_'.
std::string ExpandCharSet(std::string_view allowed) {
    std::string out;
    for (size_t i = 0; i < allowed.size();) {
        std::string_view rest = allowed.substr(i);
        if (rest.starts_with("a-z")) {
            for (char c = 'a'; c <= 'z'; ++c) out += c;
            i += 3;
        } else if (rest.starts_with("A-Z")) {
            for (char c = 'A'; c <= 'Z'; ++c) out += c;
            i += 3;
        } else if (rest.starts_with("0-9")) {
            for (char c = '0'; c <= '9'; ++c) out += c;
            i += 3;
        } else {
            out += allowed[i++];
        }
    }
    return out;
}

FilterResult FilterText(std::string_view text, int cursor, std::string_view charSet) {
    const std::string allowed = ExpandCharSet(charSet);
    FilterResult r;
    int removedChars = 0;
    for (unsigned char c : text) {
        if (allowed.find(static_cast<char>(c)) != std::string::npos) {
            r.text += static_cast<char>(c);
        } else if ((c & 0xC0) != 0x80) {
            ++removedChars;  // a UTF-8 continuation byte belongs to an already counted character
        }
    }
    r.changed = r.text != text;
    // The cursor stays where it was when nothing changed; otherwise it moves left by the count of
    // removed characters, never below 0. Example: "ab!c" with cursor 4 and set "a-z" gives "abc"
    // with cursor 3.
    r.cursor = r.changed ? std::max(0, cursor - removedChars) : cursor;
    return r;
}

// Text and cursor are set only when the filter removed something, and SetText comes first because
// setting the text may move the cursor, as MemoryView puts it at the end.
void FilterCharacters(View& view, ControlId control, std::string_view allowed) {
    const int cursor = view.Cursor(control);
    const std::string text = view.Text(control);
    FilterResult r = FilterText(text, cursor, allowed);
    if (!r.changed) return;
    view.SetText(control, r.text);
    view.SetCursor(control, r.cursor);
}

// Splits editor text into the lines saved as repeated keys; the lines kept are not trimmed.
std::vector<std::string> EditorLines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string& line : SplitAtLineFeeds(text, false)) {
        // A blank line is no command; the lines after it are, and are kept.
        if (TrimBlanks(line).empty()) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Each line feed and carriage return becomes one blank, so "a\r\nb" turns into "a  b" and the
// length never changes.
std::string OneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `i` (no overlong forms, no surrogates, at most U+10FFFF),
// 0 when the byte there does not start one. NUL counts as not well-formed: widgets take C strings.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c == 0) return 0;
    if (c < 0x80) return 1;
    size_t n = 0;
    // lo and hi bound only the second byte; any third and fourth byte take the plain 0x80..0xBF
    // range.
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes C0 and C1 are refused because they could only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as not well-formed.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

// Every byte that does not start a well-formed sequence is shown as the character of the same
// number, encoded in two bytes, so the result is always valid UTF-8 and no byte vanishes. Example:
// 0xFF gives 0xC3 0xBF, the character U+00FF.
std::string DisplayText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        if (const size_t n = Utf8SequenceAt(bytes, i)) {
            out.append(bytes, i, n);
            i += n;
            continue;
        }
        const auto c = static_cast<unsigned char>(bytes[i++]);
        if (c == 0) {
            out += "\xE2\x90\x80";  // U+2400, the visible symbol for NUL
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Recovers the bytes to save from what a control shows. Unedited text gives back the original
// bytes, and an original that was valid UTF-8 throughout needs no mapping, so the shown text is
// the bytes.
std::string BytesOfDisplay(std::string_view shown, std::string_view original) {
    const std::string originalShown = DisplayText(original);
    if (shown == originalShown) return std::string(original);
    if (originalShown == original) return std::string(shown);  // the original was valid UTF-8 throughout
    // Line by line: a line the analyst left as it was keeps its own bytes.
    const std::vector<std::string> originalLines = SplitAtLineFeeds(original, true);
    std::vector<std::pair<std::string, std::string>> byShown;
    for (const std::string& line : originalLines) byShown.emplace_back(DisplayText(line), line);
    std::string out;
    size_t start = 0;
    // Each shown line equal to the display of an original line takes that line's raw bytes (the
    // first such line); edited lines are saved as shown. Looping while start <= size lets a
    // trailing line feed yield a final empty line.
    while (start <= shown.size()) {
        const size_t lf = shown.find('\n', start);
        const std::string_view line =
            shown.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        std::string bytes(line);
        for (const auto& [display, raw] : byShown)
            if (display == line) {
                bytes = raw;
                break;
            }
        out += bytes;
        if (lf == std::string_view::npos) break;
        out += '\n';
        start = lf + 1;
    }
    return out;
}

// The profile's number parsing is used, then the result is clamped into the int32 range.
int32_t FieldNumber(std::string_view text) {
    return ClampToInt32(ParseProfileNumber(text));
}

}  // namespace sandock::gui
