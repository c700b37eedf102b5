#include "velmor.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace velmor {
namespace {

constexpr std::string_view kQueryMark =
    "+ A? ";  // an A query with recursion desired, as tcpdump -n prints it
constexpr std::string_view kWritePattern = "\",\"WriteFile\",\"";
constexpr std::string_view kRegSetPattern = "\",\"RegSetValue\",\"";

constexpr std::array<std::string_view, 41> kAutostartKeys = {
    "HKCU\\Software\\Classes\\*\\ShellEx\\ContextMenuHandlers",
    "HKCU\\Software\\Microsoft\\Internet Explorer\\UrlSearchHooks",
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    "HKLM\\SOFTWARE\\Classes\\Protocols\\Filter",
    "HKLM\\SOFTWARE\\Classes\\Protocols\\Handler",
    "HKLM\\SOFTWARE\\Microsoft\\Active Setup\\Installed Components",
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify",
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Shell",
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Userinit",
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters",
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers",
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\PLAP Providers",
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa\\Authentication Packages",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa\\Notification Packages",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Lsa\\Security Packages",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\NetworkProvider\\Order",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors",
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\SecurityProviders\\SecurityProviders",
    "HKLM\\Software\\Classes\\*\\ShellEx\\ContextMenuHandlers",
    "HKLM\\Software\\Classes\\AllFileSystemObjects\\ShellEx\\ContextMenuHandlers",
    "HKLM\\Software\\Classes\\CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance",
    "HKLM\\Software\\Classes\\Directory\\Background\\ShellEx\\ContextMenuHandlers",
    "HKLM\\Software\\Classes\\Directory\\ShellEx\\ContextMenuHandlers",
    "HKLM\\Software\\Classes\\Directory\\Shellex\\CopyHookHandlers",
    "HKLM\\Software\\Classes\\Directory\\Shellex\\DragDropHandlers",
    "HKLM\\Software\\Classes\\Directory\\Shellex\\PropertySheetHandlers",
    "HKLM\\Software\\Classes\\Folder\\ShellEx\\ContextMenuHandlers",
    "HKLM\\Software\\Classes\\Folder\\Shellex\\ColumnHandlers",
    "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32",
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects",
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers",
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
    "HKLM\\System\\CurrentControlSet\\Control\\ServiceControlManagerExtension",
    "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\BootExecute",
    "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\KnownDlls",
    "HKLM\\System\\CurrentControlSet\\Control\\Terminal Server\\Wds\\rdpwd\\StartupPrograms",
    "HKLM\\System\\CurrentControlSet\\Services",
    "HKLM\\System\\CurrentControlSet\\Services\\WinSock2\\Parameters\\NameSpace_Catalog5\\Catalog_Entries",
    "HKLM\\System\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9\\Catalog_Entries",
    "\\Programme\\Autostart\\",
};

constexpr std::array<std::string_view, 8> kExecutableExtensions = {"exe", "com", "bat", "csr",
                                                                   "dll", "drv", "sys", "lnk"};

const std::vector<std::string>& LowerAutostartKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (auto k : kAutostartKeys) out.push_back(AsciiLower(k));
        return out;
    }();
    return keys;
}

inline bool IsLineEnd(char c) {
    return c == '\n' || c == '\r' || c == '\0';
}

// memmem rather than string_view::find: the patterns begin with a quote, which a CSV line is full of.
inline std::size_t Find(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from > hay.size()) return std::string_view::npos;
    const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// Finds pattern by its first anchorLength bytes, then checks the rest. memmem skips ahead by the last two
// bytes of what it looks for; the operation patterns end in the quote-comma-quote found between every
// two CSV columns, so a prefix ending in rare letters ("eF" of WriteFile, "tV" of RegSetValue) is far
// faster to look for.
inline std::size_t FindAnchored(std::string_view hay, std::string_view pattern, std::size_t anchorLength,
                                std::size_t from) {
    std::string_view anchor = pattern.substr(0, anchorLength);
    for (;;) {
        std::size_t at = Find(hay, anchor, from);
        if (at == std::string_view::npos) return at;
        if (hay.substr(at, pattern.size()) == pattern) return at;
        from = at + 1;
    }
}
constexpr std::size_t kWriteAnchor = 9;   // "\",\"WriteF"
constexpr std::size_t kRegSetAnchor = 9;  // "\",\"RegSetV"

std::size_t LineEndFrom(std::string_view text, std::size_t pos) {
    while (pos < text.size() && !IsLineEnd(text[pos])) ++pos;
    return pos;
}

std::size_t LineStartBefore(std::string_view text, std::size_t lowest, std::size_t pos) {
    while (pos > lowest && !IsLineEnd(text[pos - 1])) --pos;
    return pos;
}

// The text after the pattern found at hit, up to the pattern's next occurrence or the end of the line.
std::string_view FieldAfter(std::string_view line, std::size_t hit, std::string_view pattern) {
    std::size_t begin = hit + pattern.size();
    std::size_t next = line.find(pattern, begin);
    return line.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
}

// The Path column after an operation pattern found at hit: up to the closing quote. (The pattern begins
// with a quote, so its next occurrence can never end the text earlier.)
std::string_view PathAfter(std::string_view line, std::size_t hit, std::string_view pattern) {
    std::string_view rest = line.substr(hit + pattern.size());
    return rest.substr(0, rest.find('"'));
}

bool Contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

std::string Quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

}  // namespace

Mode ModeForPath(std::string_view path) {
    if (Contains(path, "windump.txt")) return Mode::kCapture;
    if (Contains(path, "procmon.csv")) return Mode::kProcessMonitor;
    return Mode::kNone;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string BadTldList(std::string_view raw) {
    std::string list;
    for (char c : raw) {
        if (c != '.') list += c;
    }
    list = AsciiLower(list);
    if (list.empty()) list = kDefaultBadTlds;
    return list;
}

std::string_view Extension(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        char c = path[i - 1];
        if (c == '/') return {};
        if (c == '.') {
            std::string_view ext = path.substr(i);
            return ext.substr(0, ext.find('"'));
        }
    }
    return {};
}

Analyzer::Analyzer(Mode mode, std::string badTlds) : mode_(mode), badTlds_(std::move(badTlds)) {}

void Analyzer::ScanLines(std::string_view text) {
    if (mode_ == Mode::kCapture) ScanCapture(text);
    if (mode_ == Mode::kProcessMonitor) ScanProcessMonitor(text);
}

// Both scanners look for the patterns across the whole text and find the line around a hit only then:
// most lines of a large file hold no pattern and are passed over at memory-search speed.
void Analyzer::ScanCapture(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t hit = Find(text, kQueryMark, pos);
        if (hit == std::string_view::npos) break;
        std::size_t start = LineStartBefore(text, pos, hit);
        std::size_t end = LineEndFrom(text, hit);
        OnQueryLine(text.substr(start, end - start), hit - start);
        pos = end + 1;
    }
}

void Analyzer::ScanProcessMonitor(std::string_view text) {
    constexpr auto npos = std::string_view::npos;
    std::size_t pos = 0;
    std::size_t nextWrite = FindAnchored(text, kWritePattern, kWriteAnchor, 0);
    std::size_t nextRegSet = FindAnchored(text, kRegSetPattern, kRegSetAnchor, 0);
    while (pos < text.size()) {
        std::size_t hit = std::min(nextWrite, nextRegSet);
        if (hit == npos) break;
        std::size_t start = LineStartBefore(text, pos, hit);
        std::size_t end = LineEndFrom(text, hit);
        std::string_view line = text.substr(start, end - start);
        // A line with a WriteFile event is never taken as a registry event, whatever comes first.
        if (nextWrite < end) {
            OnWriteLine(line, nextWrite - start);
        } else {
            OnRegSetLine(line, nextRegSet - start);
        }
        pos = end + 1;
        if (nextWrite != npos && nextWrite < pos)
            nextWrite = FindAnchored(text, kWritePattern, kWriteAnchor, pos);
        if (nextRegSet != npos && nextRegSet < pos)
            nextRegSet = FindAnchored(text, kRegSetPattern, kRegSetAnchor, pos);
    }
}

std::size_t Analyzer::DroppablePrefix(std::string_view partial) const {
    // A line kept for its pattern begins with it from then on; seeing that at once keeps a growing giant
    // line from being searched again and again.
    if (mode_ == Mode::kCapture && partial.starts_with(kQueryMark)) return 0;
    if (mode_ == Mode::kProcessMonitor &&
        (partial.starts_with(kWritePattern) || partial.starts_with(kRegSetPattern)))
        return 0;
    std::size_t hit = std::string_view::npos;
    if (mode_ == Mode::kCapture) hit = Find(partial, kQueryMark, 0);
    if (mode_ == Mode::kProcessMonitor) {
        hit = std::min(FindAnchored(partial, kWritePattern, kWriteAnchor, 0),
                       FindAnchored(partial, kRegSetPattern, kRegSetAnchor, 0));
    }
    if (hit != std::string_view::npos) return hit;
    // Every step looks only at the text from a pattern occurrence onwards.
    constexpr std::size_t kKeep =
        std::max({kQueryMark.size(), kWritePattern.size(), kRegSetPattern.size()}) - 1;
    return partial.size() > kKeep ? partial.size() - kKeep : 0;
}

void Analyzer::OnQueryLine(std::string_view line, std::size_t hit) {
    std::string_view printed = FieldAfter(line, hit, kQueryMark);
    printed = printed.substr(0, printed.find(' '));
    // tcpdump prints the name fully qualified; the trailing dot goes.
    std::string_view name = printed.empty() ? printed : printed.substr(0, printed.size() - 1);
    Add("w;Resolving " + Quoted(name));
    std::string tld = AsciiLower(name.size() > 2 ? name.substr(name.size() - 2) : name);
    if (!tld.empty() && Contains(badTlds_, tld)) Add("a;Suspicious TLD resolving " + Quoted(name));
}

void Analyzer::OnWriteLine(std::string_view line, std::size_t hit) {
    std::string_view path = PathAfter(line, hit, kWritePattern);
    // Every finding below depends on the path alone: a path seen before adds nothing new.
    if (!written_.Insert(path)) return;
    std::string ext = AsciiLower(Extension(path));
    if (ext.empty()) return;
    Add("i;Writing to file " + Quoted(path));
    if (std::find(kExecutableExtensions.begin(), kExecutableExtensions.end(), ext) ==
        kExecutableExtensions.end()) {
        return;
    }
    std::string lowerPath = AsciiLower(path);
    if (!Contains(lowerPath, ":\\pagefile.sys") && !Contains(lowerPath, "\\temp\\sandock.bat")) {
        Add("w;Writing to executable " + Quoted(path));
    }
    if (Contains(lowerPath, "\\system32\\"))
        Add("a;Writing to executable " + Quoted(path) + " in a risky place");
}

void Analyzer::OnRegSetLine(std::string_view line, std::size_t hit) {
    std::string_view key = PathAfter(line, hit, kRegSetPattern);
    // The remainder runs from the end of the key in the Path column (its closing quote first) to the
    // key's next occurrence or the end of the line.
    std::size_t begin = hit + kRegSetPattern.size() + key.size();
    std::size_t next = key.empty() ? std::string_view::npos : Find(line, key, begin);
    std::string_view remainder =
        line.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    registry_.Assign(key, std::string(remainder));
}

std::vector<std::string> Analyzer::Finish() {
    if (mode_ == Mode::kProcessMonitor && registry_.size() != 0) {
        // Written files that can be named in a value: those with an extension, by lower-cased file part.
        std::vector<std::pair<std::string_view, std::string>> namedFiles;
        written_.ForEach([&](const std::string& path, NoValue) {
            if (Extension(path).empty()) return;
            std::string_view part = path;
            std::size_t slash = part.rfind('/');
            if (slash != std::string_view::npos) part.remove_prefix(slash + 1);
            if (!part.empty() && part.front() == '"') part.remove_prefix(1);
            part = part.substr(0, part.find('"'));
            namedFiles.emplace_back(path, AsciiLower(part));
        });
        const auto& autostart = LowerAutostartKeys();
        registry_.ForEach([&](const std::string& key, const std::string& remainder) {
            std::string_view rest = remainder;
            if (!rest.empty()) rest.remove_prefix(1);
            std::string shown = Quoted(key) + " => ";
            shown += rest;
            Add("i;Setting registry-value " + shown);
            std::string lowerKey = AsciiLower(key);
            for (const auto& entry : autostart) {
                if (Contains(lowerKey, entry)) {
                    Add("a;Setting autostart-registry-key " + shown);
                    break;  // the same line again would change nothing
                }
            }
            std::string lowerRemainder = AsciiLower(remainder);
            for (const auto& [path, part] : namedFiles) {
                if (Contains(lowerRemainder, part)) {
                    Add("a;A written file is also set as registrykey-value " + Quoted(key) + " => " +
                        Quoted(path));
                }
            }
        });
    }
    std::vector<std::string> out;
    out.reserve(findings_.size());
    findings_.ForEach([&](const std::string& line, NoValue) { out.push_back(line); });
    return out;
}

void ScanFile(const std::string& path, Analyzer& analyzer, std::size_t chunkSize) {
    // Non-blocking open: a FIFO under a result-file name must not hang the runner.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Only what the file held when it was opened is read.
    auto remaining = static_cast<unsigned long long>(st.st_size);
    // A small file needs no full-size buffer (the plug-in runs once per result file).
    std::vector<char> buffer(static_cast<std::size_t>(
        std::max<unsigned long long>(1, std::min<unsigned long long>(chunkSize, remaining))));
    std::string carry;  // the unfinished last line of the previous chunks
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(buffer.size(), remaining));
        ssize_t got = read(fd, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        remaining -= static_cast<unsigned long long>(got);
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));

        std::size_t first = 0;
        while (first < chunk.size() && !IsLineEnd(chunk[first])) ++first;
        if (first == chunk.size()) {
            carry.append(chunk);
            carry.erase(0, analyzer.DroppablePrefix(carry));
            continue;
        }
        std::size_t start = 0;
        if (!carry.empty()) {
            carry.append(chunk.substr(0, first));
            analyzer.ScanLines(carry);
            carry.clear();
            if (carry.capacity() > 4 * buffer.size()) carry.shrink_to_fit();  // after an unusually long line
            start = first + 1;
        }
        std::size_t last = chunk.size();
        while (!IsLineEnd(chunk[last - 1])) --last;  // stops at `first` at the latest
        if (last > start) analyzer.ScanLines(chunk.substr(start, last - start));
        carry.assign(chunk.substr(last));
    }
    if (!carry.empty()) analyzer.ScanLines(carry);
    close(fd);
}

std::vector<std::string> AnalyzeFile(const std::string& path, std::string_view rawBadTlds) {
    Mode mode = ModeForPath(path);
    if (mode == Mode::kNone) return {};
    Analyzer analyzer(mode, BadTldList(rawBadTlds));
    ScanFile(path, analyzer);
    return analyzer.Finish();
}

}  // namespace velmor
