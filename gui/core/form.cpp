/*
 * Helpers behind the configuration form. They filter typed characters, split editor text, compute
 * the progress strip and the profile names and list, and tail the worker's log by byte offset and
 * line count. Raw profile bytes that are not valid UTF-8 are shown through DisplayText, and
 * BytesOfDisplay maps edited text back so that untouched lines keep their exact bytes. The lock
 * and write helpers turn an unwritable directory or a write-protected file into a message, and
 * return an empty string when nothing stands in the way.
 */
#include "sandock/gui/form.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "sandock/fs.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"

namespace sandock::gui {

// Only the three literal ranges a-z, A-Z and 0-9 are expanded; any other dash is kept as a
// literal, so "a-f_" stays the four bytes 'a', '-', 'f', '_'.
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

// Keeps only bytes found in the expanded set and moves the cursor back by the number of removed
// characters. For example, "1a2" with cursor 3 and set "0-9" gives "12" with cursor 2. The cursor
// never goes below 0 and is unchanged when nothing was removed.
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
    r.cursor = r.changed ? std::max(0, cursor - removedChars) : cursor;
    return r;
}

// Writes text and cursor back only when filtering changed something; otherwise the control is left
// untouched.
void FilterCharacters(View& view, ControlId control, std::string_view allowed) {
    const int cursor = view.Cursor(control);
    const std::string text = view.Text(control);
    FilterResult r = FilterText(text, cursor, allowed);
    if (!r.changed) return;
    view.SetText(control, r.text);
    view.SetCursor(control, r.cursor);
}

// Lines holding only blanks are dropped, and every other line is kept with its own spacing.
std::vector<std::string> EditorLines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string& line : SplitAtLineFeeds(text, false)) {
        // A blank line is no command; the lines after it are, and are kept.
        if (TrimBlanks(line).empty()) continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

// A max of 0 is treated as 1 so the division is defined, and act is capped at max. For example,
// max 10, act 4 and a width of 200 give a white part 80 wide, with the grey part starting 80
// further right and 120 wide.
StripPaint ComputeStrip(double max, double act, int innerWidth, int height) {
    if (max == 0) max = 1;
    if (act > max) act = max;
    StripPaint s;
    s.width = innerWidth - 190;
    s.height = height;
    const double w = s.width;
    s.whiteWidth = static_cast<int>(std::lround(act / max * w));
    s.greyX = s.x + static_cast<int>(std::lround(act / max * w));
    s.greyWidth = static_cast<int>(std::lround((max - act) / max * w));
    s.painted = true;
    return s;
}

// Rejects an empty name, any byte below 32 and both kinds of slash; DEL and bytes above 127 pass.
bool ProfileNameAcceptable(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c < 32 || c == '/' || c == '\\') return false;
    return true;
}

// Each CR and each LF becomes one space, so "a\r\nb" gives "a  b".
std::string OneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

// "x.pref" proposes "Copy of x", and a name without a dot is kept whole.
std::string SaveAsProposal(std::string_view profile) {
    std::string name(profile);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = ReplaceAll(name, name.substr(dot), "");
    return "Copy of " + name;
}

// One "name|description" line per *.pref file, in readdir order and without a trailing line feed.
// A directory that cannot be opened gives an empty string, and a profile that cannot be opened
// gets an empty description.
std::string BuildProfileList(const std::string& directory) {
    std::string out;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return out;
    bool first = true;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (fnmatch("*.pref", name.c_str(), 0) != 0) continue;
        if (name.starts_with("lockfilemod_")) continue;
        Profile p;
        std::string description;
        if (p.Open(directory + name)) {
            p.SelectGroup(keys::kGeneralSection);
            description = ReadGuiText(p, keys::kRunDescription);
        }
        if (!first) out += '\n';
        first = false;
        out += ReplaceAll(name, ".pref", "") + "|" + description;
    }
    closedir(dir);
    return out;
}

namespace {

// The offset from which the last `maxLines` lines of [from, size) start: scans backwards block by block, so a
// long log is never read whole. A final line without line feed counts as a line.
off_t StartOfLastLines(int fd, off_t from, off_t size, size_t maxLines) {
    // The log is scanned backwards in blocks of this size, and a block never reaches below `from`.
    char buf[65536];
    size_t feeds = 0;
    off_t end = size;
    bool first = true;
    while (end > from) {
        const off_t begin = std::max<off_t>(from, end - static_cast<off_t>(sizeof buf));
        const ssize_t n = pread(fd, buf, static_cast<size_t>(end - begin), begin);
        // A failed read gives up on the limit, and the whole range is read.
        if (n <= 0) return from;
        for (ssize_t k = n - 1; k >= 0; --k) {
            if (buf[k] != '\n') continue;
            // The line feed that ends the data belongs to the last line.
            if (first && begin + k == size - 1) continue;
            // The maxLines-th counted line feed from the end closes the line just before the kept
            // lines. For example, "a\nb\nc\n" with maxLines 2 skips the final feed at 5, counts 3
            // and then 1, and returns 2, which keeps "b\nc\n".
            if (++feeds == maxLines) return begin + k + 1;
        }
        first = false;
        end = begin;
    }
    // Fewer lines than maxLines: everything from `from` on is kept.
    return from;
}

}  // namespace

LogChunk ReadLogFrom(const std::string& path, int64_t offset, size_t maxLines) {
    LogChunk chunk;
    // Opened for update so that a missing log is created empty, as the worker will append to it.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Falls back to read-only when the log cannot be opened for writing.
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // On failure the offset is returned unchanged, so the next call tries again from the same
    // place.
    if (fd < 0) {
        chunk.newOffset = offset;
        return chunk;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        chunk.newOffset = offset;
        return chunk;
    }
    // A log shorter than the offset has been truncated or replaced, so it is read again from its
    // start and the chunk is flagged as restarted.
    if (st.st_size < offset) {
        offset = 0;
        chunk.restarted = true;
    }
    const off_t size = st.st_size;
    // A maxLines of 0 means no limit.
    const off_t start = maxLines > 0 ? StartOfLastLines(fd, offset, size, maxLines) : offset;
    std::string data;
    data.reserve(static_cast<size_t>(size - start));
    char buf[65536];
    off_t pos = start;
    // Reading stops at the size taken by fstat, so data appended meanwhile is left for the next
    // call; newOffset is the position where reading stopped.
    while (pos < size) {
        ssize_t n = pread(fd, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(size - pos)), pos);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    close(fd);
    size_t from = 0;
    // A trailing line feed does not produce an empty last line, a final partial line is returned
    // as it is, and one CR before each line feed is dropped.
    while (from < data.size()) {
        size_t lf = data.find('\n', from);
        std::string line = data.substr(from, lf == std::string::npos ? std::string::npos : lf - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        chunk.lines.push_back(std::move(line));
        if (lf == std::string::npos) break;
        from = lf + 1;
    }
    chunk.newOffset = static_cast<int64_t>(pos);
    // skipped is set when the line limit left out data between the old offset and the start.
    chunk.skipped = start > offset;
    chunk.ok = true;
    return chunk;
}

// --- Bytes and the toolkit's UTF-8 ---------------------------------------------------------

namespace {

// Length of the well-formed UTF-8 sequence at `i` (no overlong forms, no surrogates, at most U+10FFFF),
// 0 when the byte there does not start one. NUL counts as not well-formed: widgets take C strings.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c == 0) return 0;
    if (c < 0x80) return 1;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 would start overlong two-byte forms and are rejected, as are lone continuation
    // bytes and anything above F4.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After E0 the second byte must be at least A0 to rule out overlong forms; after ED it
        // must be at most 9F to rule out surrogates.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // After F0 the second byte must be at least 90, and after F4 at most 8F, which caps the
        // code point at U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not well-formed.
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

// Valid UTF-8 is copied as it is. Any other byte b is shown as the character whose code is b, so a
// lone 0xFF becomes C3 BF and a lone 0xC4 becomes C3 84. Because two inputs can then look the
// same, BytesOfDisplay works line by line.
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
            // Here c is at least 0x80, so the lead byte is C2 or C3.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Gives back the original bytes when nothing was edited, and gives the shown text when the
// original was valid UTF-8 throughout. Otherwise each shown line that equals the display of an
// original line takes that line's raw bytes, the first such line winning, and edited lines stay as
// UTF-8. For example, original "\xFF\nb" edited to "ÿ\nbc" gives 0xFF, LF, "bc".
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
    // `<=` lets a text that ends with a line feed produce its empty last line, so the trailing
    // line feed is kept.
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

// --- Line splitting and numbers of the type editor ---------------------------------------

int32_t FieldNumber(std::string_view text) {
    return ClampToInt32(ParseProfileNumber(text));
}

// The directory is the path up to and including its last slash, or "." without one: "/p/x.pref"
// gives "/p/". An empty result means a lock is possible, and the message's wording depends on
// errno as left by DirectoryWritable.
std::string LockImpossible(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (DirectoryWritable(dir)) return "";
    return "the directory '" + dir + "' " + (errno == ENOENT ? "does not exist" : "is not writable");
}

std::string WriteImpossible(const std::string& path) {
    std::string cause = LockImpossible(path);
    if (!cause.empty()) return cause;
    struct stat st {};
    // Any failure of stat counts as a new file, which only the directory check above decides.
    if (stat(path.c_str(), &st) != 0) return "";  // a new file: the directory decides
    // The temporary file and the rename only need the directory; the file's own mode is honoured too,
    // also for a user whom permissions do not stop.
    if ((st.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0)
        return "the file '" + path + "' is write-protected";
    return "";
}

// Returns nullptr at once, without waiting, when the lock directory is not writable. Otherwise it
// returns the lock only if it is held after construction with the lock lifetime and waitMs.
std::unique_ptr<ScopedLock> LockFor(const std::string& name, int waitMs) {
    if (!LockImpossible(LockDirectoryFor(name)).empty()) return nullptr;
    auto lock = std::make_unique<ScopedLock>(name, kProfileLockTtl, waitMs);
    if (!lock->held()) return nullptr;
    return lock;
}

// Gives the most specific cause: first the directory, then the last lock error, and only then the
// generic text.
std::string LockFailure(const std::string& name) {
    std::string cause = LockImpossible(LockDirectoryFor(name));
    if (!cause.empty()) return cause;
    cause = LastLockError();
    return cause.empty() ? "it stayed locked by another program" : cause;
}

}  // namespace sandock::gui
