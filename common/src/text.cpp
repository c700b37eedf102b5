/*
 * Small ASCII string helpers: case folding, replacement, trimming, splitting and joining lines,
 * and making control bytes visible. Replace drives both replace functions and takes a finder, so
 * the case-insensitive variant can search a lowered copy while copying from the original text.
 */
#include "sandock/text.h"

namespace sandock {

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

template <typename Find>
std::string Replace(std::string_view text, std::string_view from, std::string_view to, Find find) {
    // An empty pattern would match at every position without advancing, so the text comes back
    // unchanged.
    if (from.empty()) return std::string(text);
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = find(pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Searching resumes after the match, so matches never overlap and inserted text is never
        // searched again: "aaa" with "aa" replaced by "b" gives "ba".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
    return Replace(text, from, to, [&](size_t pos) { return text.find(from, pos); });
}

std::string ReplaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to) {
    const std::string lowText = ToLowerAscii(text), lowFrom = ToLowerAscii(from);
    // Offsets found in the lowered copy are valid in text because lowering changes bytes, never
    // lengths.
    return Replace(text, from, to, [&](size_t pos) { return std::string_view(lowText).find(lowFrom, pos); });
}

std::string TrimChars(std::string_view text, std::string_view set) {
    const size_t b = text.find_first_not_of(set);
    if (b == std::string_view::npos) return {};
    // "  ab " with " \t" gives b = 2 and last = 3, so two bytes, "ab"; empty or all-blank text
    // gives "".
    return std::string(text.substr(b, text.find_last_not_of(set) - b + 1));
}

std::string TrimBlanks(std::string_view text) {
    return TrimChars(text, " \t");
}

// A trailing line feed adds an empty last line only with emptyLastLine: "a\nb\n" gives {"a","b"}
// or {"a","b",""}. Empty text gives no lines either way, and carriage returns stay in the lines.
std::vector<std::string> SplitAtLineFeeds(std::string_view text, bool emptyLastLine) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    size_t start = 0;
    for (;;) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            if (start < text.size() || emptyLastLine) lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

// Puts a line feed only between lines, never after the last.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The unsigned cast keeps bytes 0x80 and above, such as UTF-8 sequences, unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

std::string PrintableHead(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return Printable(text);
    // The "..." comes on top of maxBytes, and the cut may fall inside a multi-byte character.
    return Printable(text.substr(0, maxBytes)) + "...";
}

std::string HexEscaped(std::string_view text, std::string_view also, bool c1) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex = [&](std::string& out, unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        // Each such byte becomes four characters: a line feed becomes "\x0a", and so does any byte
        // listed in also.
        if (b < 0x20 || b == 0x7f || also.find(text[i]) != std::string_view::npos) {
            hex(out, b);
        } else if (c1 && b == 0xc2 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
            hex(out, b);
            hex(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}

bool HasControlCharacters(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    return false;
}

std::string AsDirectory(std::string_view directory) {
    std::string out(directory);
    if (!out.empty() && out.back() != '/') out += '/';
    return out;
}

}  // namespace sandock
