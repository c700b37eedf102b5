/*
 * Small string helpers for editors and fields: trimming, splitting editor text into lines and
 * joining them back, and turning a field's text into a 32-bit number.
 */
#include "sandock/gui/text_util.h"

#include <algorithm>
#include <limits>

#include "sandock/profile.h"

namespace sandock::gui::extra {

namespace {

// Returns an empty string when text is empty or holds only characters from set; otherwise e is the
// last kept index, inclusive.
std::string TrimSet(std::string_view text, std::string_view set) {
    size_t b = text.find_first_not_of(set);
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(set);
    return std::string(text.substr(b, e - b + 1));
}

}  // namespace

std::string TrimBlanks(std::string_view text) {
    return TrimSet(text, " \t");
}
std::string TrimSpaces(std::string_view text) {
    return TrimSet(text, " ");
}

// A trailing newline yields a trailing empty line, so "a\n" gives {"a", ""}. JoinLines rebuilds
// the same text, except that both an empty vector and {""} join to "".
std::vector<std::string> EditorLines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// The 64-bit result is clamped before narrowing, so 99999999999 becomes 2147483647 instead of
// wrapping.
int32_t FieldNumber(std::string_view text) {
    int64_t v = ParseProfileNumber(text);
    v = std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    return static_cast<int32_t>(v);
}

}  // namespace sandock::gui::extra
