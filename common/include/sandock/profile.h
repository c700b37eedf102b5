// The profile dialect: INI-style text files of groups and key lines.
//
// Portable (no POSIX calls): the Windows agent links this module to read its profile copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sandock {

struct ProfileKey {
    std::string name;   // as written in the file
    std::string value;  // trimmed
};

// One profile file held in memory. Reading follows the dialect's rules exactly: the first header of a
// name, the first key of a name, ASCII case-insensitive names, trimmed values. Writing replaces the first
// key line of the name in the selected group or appends a new line after the group's last key line;
// Close() rewrites the whole file, and only when something was written.
class Profile {
  public:
    // Reads the file. False when it cannot be read (the profile is then empty).
    [[nodiscard]] bool Open(const std::string& path);
    // Parses a text instead of a file (for copies held in memory); Close() then writes nothing.
    void OpenText(std::string_view text);

    // Selects a group ("" = the unnamed group before the first header). True if it exists (the
    // unnamed group always exists). Writing into a missing group creates it at the end.
    bool SelectGroup(std::string_view name);

    std::string ReadText(std::string_view key, std::string_view fallback) const;
    int64_t ReadNumber(std::string_view key, int64_t fallback) const;
    bool HasKey(std::string_view key) const;

    // Every group header in file order, names as written.
    std::vector<std::string> Groups() const;
    // Every key line of the selected group in file order.
    std::vector<ProfileKey> Keys() const;

    void WriteText(std::string_view key, std::string_view value);
    void WriteNumber(std::string_view key, int64_t value);
    // Appends a key line even if the key exists (for keys that occur several times).
    void AppendText(std::string_view key, std::string_view value);

    bool Modified() const { return modified_; }
    // The file as Close() would write it: normalised lines, each ended by LF.
    std::string Serialize() const;
    // Rewrites the file (temporary file + rename, never truncated) when anything was written.
    // True when nothing had to be written or the rewrite succeeded.
    [[nodiscard]] bool Close();

  private:
    enum class Kind { Blank, Header, Comment, Key, Other };
    struct Line {
        Kind kind;
        std::string name;   // header name or key name
        std::string value;  // key value or comment text; raw text for Other
    };
    // [begin, end) line range of the selected group; begin points after the header (or 0 for unnamed).
    bool FindGroup(std::string_view name, size_t& begin, size_t& end) const;

    std::string path_;
    std::vector<Line> lines_;
    std::string group_;
    bool modified_ = false;
    bool fromFile_ = false;
};

// Parses a decimal integer the dialect's way: blanks, optional sign, digits; stops at the first other
// character; no digits gives 0.
int64_t ParseProfileNumber(std::string_view text);
// A number of the profile for a field or record that holds 32 bits: the value clamped to that range.
int32_t ClampToInt32(int64_t value);
// Appends one key line as the system writes it: "key = value" and LF.
void AppendKeyLine(std::string& out, std::string_view key, std::string_view value);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// "=" is stored as "{equ}" in the values the GUI encodes.
std::string EncodeEqu(std::string_view text);
std::string DecodeEqu(std::string_view text);

// Sample-type sections are "[type-NAME]"; the prefix before the first "-" must be exactly "type".
// Returns the type name, or false when the group is not a sample-type.
bool SampleTypeName(std::string_view group, std::string& name);

// The group header rule every reader uses: after leading blanks and tabs the line starts with "["; the
// name runs to the first "]" or the end of the line. False for any other line.
bool ParseHeaderLine(std::string_view line, std::string_view& name);

// Where a group's body lies in the raw bytes of a profile, as the readers see it: the first header of
// that name (letter case ignored), a leading byte-order mark skipped. bodyBegin is the offset just after
// the header line and its line end; bodyEnd the offset of the next header line (or the end of the
// bytes). headerHasLineEnd tells whether the header line was ended. False when there is no such header.
struct GroupSpan {
    size_t bodyBegin = 0;
    size_t bodyEnd = 0;
    bool headerHasLineEnd = true;
};
bool FindGroupSpan(std::string_view bytes, std::string_view group, GroupSpan& span);

}  // namespace sandock
