/*
 * Reads, edits and rewrites INI-style profiles made of "[group]" headers and "key = value" lines.
 * OpenText splits the text into classified Line records that keep comments and unrecognized lines,
 * so Serialize can write them back. Lookups first select a group with SelectGroup and then search
 * only the lines between its header and the next header, matching names without regard to ASCII
 * case. FindGroupSpan works on raw bytes instead and gives the byte range of a group's body. Edits
 * set modified_, and Close writes the file only then.
 */
#include "sandock/profile.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "sandock/fs.h"

namespace sandock {
namespace {

bool IsBlankChar(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlankChar(s[i])) ++i;
    return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && IsBlankChar(s[n - 1])) --n;
    return s.substr(0, n);
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Splits at LF, CR LF and CR; a final line without an end counts, an empty tail does not.
std::vector<std::string_view> FileLines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            out.push_back(text.substr(start, i - start));
            // For example, "a\r\nb\rc\n" gives "a", "b" and "c", while "a\n\nb" keeps the empty
            // middle line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

int32_t ClampToInt32(int64_t value) {
    // For example, 3000000000 becomes 2147483647, and -3000000000 becomes -2147483648.
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void AppendKeyLine(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

int64_t ParseProfileNumber(std::string_view text) {
    // Leading blanks and one sign are accepted, and parsing stops at the first non-digit: "  -42x"
    // gives -42, while "" or "abc" gives 0.
    text = TrimLeft(text);
    bool negative = false;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');  // wraps on absurd input, never UB
    }
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

std::string EncodeEqu(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // For example, "a=b" becomes "a{equ}b"; DecodeEqu turns each "{equ}" back into '='.
    for (char c : text) {
        if (c == '=')
            out += "{equ}";
        else
            out += c;
    }
    return out;
}

std::string DecodeEqu(std::string_view text) {
    static constexpr std::string_view kToken = "{equ}";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, kToken.size()) == kToken) {
            out += '=';
            i += kToken.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool ParseHeaderLine(std::string_view line, std::string_view& name) {
    line = TrimLeft(line);
    if (line.empty() || line[0] != '[') return false;
    size_t close = line.find(']');
    // Text after the first ']' is ignored, and a missing ']' takes the rest of the line: "[abc"
    // names "abc", and "[a]x" names "a".
    name = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    return true;
}

bool FindGroupSpan(std::string_view bytes, std::string_view group, GroupSpan& span) {
    // The same line ends as the reader (LF, CR LF, CR) and the same byte-order mark rule.
    size_t start = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    bool inGroup = false;
    while (start < bytes.size()) {
        size_t end = bytes.find_first_of("\r\n", start);
        std::string_view line =
            bytes.substr(start, end == std::string_view::npos ? bytes.size() - start : end - start);
        // next is the start of the following line, two bytes on for CR LF and one for LF or CR
        // alone.
        size_t next = end == std::string_view::npos ? bytes.size()
                      : (bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ? end + 2
                                                                                                 : end + 1;
        std::string_view name;
        if (ParseHeaderLine(line, name)) {
            if (inGroup) {
                // The body ends where the next header line begins, so the first group with a
                // matching name is the one reported.
                span.bodyEnd = start;
                return true;
            }
            if (EqualsIgnoreCase(name, group)) {
                inGroup = true;
                span.bodyBegin = next;
                // False only when the header is the last line and has no line end.
                span.headerHasLineEnd = end != std::string_view::npos;
            }
        }
        start = next;
    }
    if (!inGroup) return false;
    // A matching group with no header after it runs to the end of the bytes.
    span.bodyEnd = bytes.size();
    return true;
}

bool SampleTypeName(std::string_view group, std::string& name) {
    size_t dash = group.find('-');
    // For example, "type-video" gives "video", while "type" or "types-x" gives false.
    if (dash == std::string_view::npos || group.substr(0, dash) != "type") return false;
    name = std::string(group.substr(dash + 1));
    return true;
}

void Profile::OpenText(std::string_view text) {
    // All state is reset, so a Profile can be reused for another text. The path is cleared, and
    // only Open sets it again.
    lines_.clear();
    group_.clear();
    modified_ = false;
    fromFile_ = false;
    path_.clear();
    // Only one byte-order mark is dropped.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    for (std::string_view raw : FileLines(text)) {
        std::string_view s = TrimLeft(raw);
        Line line{Kind::Blank, {}, {}};
        std::string_view header;
        if (s.empty()) {
            line.kind = Kind::Blank;
        } else if (ParseHeaderLine(s, header)) {
            line.kind = Kind::Header;
            line.name = std::string(header);
        } else if (s[0] == ';') {
            line.kind = Kind::Comment;
            std::string_view t = s.substr(1);
            // One space after ';' is dropped, matching the "; " that Serialize writes back.
            if (!t.empty() && t[0] == ' ') t.remove_prefix(1);
            line.value = std::string(t);
        } else if (size_t eq = s.find('='); eq != std::string_view::npos) {
            line.kind = Kind::Key;
            line.name = std::string(TrimRight(s.substr(0, eq)));
            // The key name runs to the first '=', so the value may contain more '=' signs. Both
            // name and value are trimmed of spaces and tabs.
            line.value = std::string(TrimRight(TrimLeft(s.substr(eq + 1))));
        } else {
            // Never written by the system; kept as it is so a rewrite loses nothing.
            line.kind = Kind::Other;
            line.value = std::string(raw);
        }
        lines_.push_back(std::move(line));
    }
}

bool Profile::Open(const std::string& path) {
    IoResult<std::string> bytes = ReadWholeFile(path);
    const bool ok = static_cast<bool>(bytes);
    // A file that cannot be read opens as an empty profile but keeps its path, so a later Close
    // can still create it. fromFile_ records which of the two cases happened.
    OpenText(std::move(bytes).value_or(std::string()));
    path_ = path;
    fromFile_ = ok;
    return ok;
}

bool Profile::FindGroup(std::string_view name, size_t& begin, size_t& end) const {
    size_t i = 0;
    // The empty name stands for the lines before the first header, so it is found even in a
    // profile with no lines.
    if (name.empty()) {
        begin = 0;
    } else {
        for (; i < lines_.size(); ++i)
            if (lines_[i].kind == Kind::Header && EqualsIgnoreCase(lines_[i].name, name)) break;
        if (i == lines_.size()) return false;
        begin = i + 1;
    }
    end = begin;
    while (end < lines_.size() && lines_[end].kind != Kind::Header) ++end;
    return true;
}

bool Profile::SelectGroup(std::string_view name) {
    // The name is kept even when no such group exists, so later writes create that group. The
    // return value only reports whether the group exists now.
    group_ = std::string(name);
    size_t b, e;
    return FindGroup(name, b, e);
}

bool Profile::HasKey(std::string_view key) const {
    size_t b, e;
    if (!FindGroup(group_, b, e)) return false;
    for (size_t i = b; i < e; ++i)
        if (lines_[i].kind == Kind::Key && EqualsIgnoreCase(lines_[i].name, key)) return true;
    return false;
}

std::string Profile::ReadText(std::string_view key, std::string_view fallback) const {
    size_t b, e;
    if (FindGroup(group_, b, e)) {
        for (size_t i = b; i < e; ++i)
            if (lines_[i].kind == Kind::Key && EqualsIgnoreCase(lines_[i].name, key)) return lines_[i].value;
    }
    return std::string(fallback);
}

int64_t Profile::ReadNumber(std::string_view key, int64_t fallback) const {
    size_t b, e;
    if (FindGroup(group_, b, e)) {
        for (size_t i = b; i < e; ++i)
            if (lines_[i].kind == Kind::Key && EqualsIgnoreCase(lines_[i].name, key))
                return ParseProfileNumber(lines_[i].value);
    }
    return fallback;
}

std::vector<std::string> Profile::Groups() const {
    std::vector<std::string> out;
    for (const Line& l : lines_)
        if (l.kind == Kind::Header) out.push_back(l.name);
    return out;
}

std::vector<ProfileKey> Profile::Keys() const {
    std::vector<ProfileKey> out;
    size_t b, e;
    if (!FindGroup(group_, b, e)) return out;
    for (size_t i = b; i < e; ++i)
        if (lines_[i].kind == Kind::Key) out.push_back({lines_[i].name, lines_[i].value});
    return out;
}

void Profile::AppendText(std::string_view key, std::string_view value) {
    size_t b, e;
    if (!FindGroup(group_, b, e)) {
        lines_.push_back({Kind::Header, group_, {}});
        // A missing group is created at the end of the file, and the key becomes its first line.
        b = e = lines_.size();
    }
    // After the group's last key line, or right after its header when it has none.
    size_t at = b;
    // For example, a body holding a key, then a comment, then a blank line puts the new key after
    // that key, ahead of the comment.
    for (size_t i = b; i < e; ++i)
        if (lines_[i].kind == Kind::Key) at = i + 1;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                  Line{Kind::Key, std::string(key), std::string(value)});
    modified_ = true;
}

void Profile::WriteText(std::string_view key, std::string_view value) {
    size_t b, e;
    if (FindGroup(group_, b, e)) {
        for (size_t i = b; i < e; ++i) {
            // Only the first matching key in the group is changed; keys repeated later keep their
            // values.
            if (lines_[i].kind == Kind::Key && EqualsIgnoreCase(lines_[i].name, key)) {
                lines_[i].value = std::string(value);
                modified_ = true;
                return;
            }
        }
    }
    AppendText(key, value);
}

void Profile::WriteNumber(std::string_view key, int64_t value) {
    WriteText(key, std::to_string(value));
}

std::string Profile::Serialize() const {
    std::string out;
    for (const Line& l : lines_) {
        switch (l.kind) {
            case Kind::Blank:
                // A blank line becomes an empty line. Comments and keys are written in the forms
                // "; text" and "name = value", and every line ends with LF.
                break;
            case Kind::Header:
                out += "[" + l.name + "]";
                break;
            case Kind::Comment:
                out += "; " + l.value;
                break;
            case Kind::Key:
                out += l.name + " = " + l.value;
                break;
            case Kind::Other:
                out += l.value;
                break;
        }
        out += '\n';
    }
    // The reader skips one byte-order mark: a first line that itself begins with one keeps it only
    // behind another (found by fuzzing: a rewrite turned such a line into a header).
    if (std::string_view(out).substr(0, 3) == "\xEF\xBB\xBF") out.insert(0, "\xEF\xBB\xBF");
    return out;
}

bool Profile::Close() {
    bool ok = true;
    // modified_ is cleared even when writing fails, and a profile with no path is never written.
    // An unchanged profile returns true.
    if (modified_ && !path_.empty()) ok = static_cast<bool>(WriteProfileFile(path_, Serialize()));
    modified_ = false;
    return ok;
}

}  // namespace sandock
