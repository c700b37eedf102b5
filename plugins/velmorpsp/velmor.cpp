#include "sandock/velmor/velmor.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>

namespace sandock::velmor {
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

constexpr auto npos = std::string_view::npos;

inline bool IsLineEnd(char c) {
    return c == '\n' || c == '\r' || c == '\0';
}

// memmem rather than string_view::find: the patterns begin with a quote, which a CSV line is full of.
inline std::size_t Find(std::string_view hay, std::string_view needle, std::size_t from) {
    if (from > hay.size() || hay.size() - from < needle.size()) return npos;
    const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : npos;
}

#if !defined(__SSE2__)
// Finds pattern by its first anchorLength bytes, then checks the rest. memmem skips ahead by the last two
// bytes of what it looks for; the operation patterns end in the quote-comma-quote found between every
// two CSV columns, so a prefix ending in rare letters ("eF" of WriteFile, "tV" of RegSetValue) is far
// faster to look for.
inline std::size_t FindAnchored(std::string_view hay, std::string_view pattern, std::size_t anchorLength,
                                std::size_t from) {
    std::string_view anchor = pattern.substr(0, anchorLength);
    for (;;) {
        std::size_t at = Find(hay, anchor, from);
        if (at == npos) return at;
        if (hay.substr(at, pattern.size()) == pattern) return at;
        from = at + 1;
    }
}
constexpr std::size_t kWriteAnchor = 9;   // "\",\"WriteF"
constexpr std::size_t kRegSetAnchor = 9;  // "\",\"RegSetV"
#endif

// The next WriteFile or RegSetValue pattern at or after from.
struct EventHit {
    std::size_t at;
    bool settles;  // a pattern that settles its line at once (WriteFile, or a query in a capture)
};

EventHit FindEvent(std::string_view text, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    // Both patterns at once, sixteen starting places per step: a place is a candidate when two of the
    // pattern's rarer letters stand at their offsets ("W" and "F" of WriteFile, "S" and "V" of
    // RegSetValue); only candidates are compared in full. One pass over the text instead of a search
    // for each pattern.
    const char* p = text.data();
    const __m128i w = _mm_set1_epi8('W'), f = _mm_set1_epi8('F'), s = _mm_set1_epi8('S'),
                  v = _mm_set1_epi8('V');
    auto at = [p](std::size_t offset) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
    };
    for (; i + 9 + 16 <= text.size(); i += 16) {
        unsigned writes = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at(i + 3), w), _mm_cmpeq_epi8(at(i + 8), f))));
        unsigned regsets = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at(i + 6), s), _mm_cmpeq_epi8(at(i + 9), v))));
        for (unsigned m = writes | regsets; m != 0; m &= m - 1) {
            std::size_t c = i + static_cast<std::size_t>(__builtin_ctz(m));
            if (text.substr(c, kWritePattern.size()) == kWritePattern) return {c, true};
            if (text.substr(c, kRegSetPattern.size()) == kRegSetPattern) return {c, false};
        }
    }
#else
    std::size_t write = FindAnchored(text, kWritePattern, kWriteAnchor, i);
    std::size_t regSet = FindAnchored(text, kRegSetPattern, kRegSetAnchor, i);
    if (write == npos && regSet == npos) return {npos, false};
    return write < regSet ? EventHit{write, true} : EventHit{regSet, false};
#endif
    for (; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        if (text.substr(i, kWritePattern.size()) == kWritePattern) return {i, true};
        if (text.substr(i, kRegSetPattern.size()) == kRegSetPattern) return {i, false};
    }
    return {npos, false};
}

// Bytes that may hold the beginning of a pattern whose end is still to come.
constexpr std::size_t kPatternTail =
    std::max({kQueryMark.size(), kWritePattern.size(), kRegSetPattern.size()}) - 1;

// How much after an event's pattern its handler needs: a path up to the limit and one byte to see that
// it goes on; a printed name with its trailing dot and the query mark that may end it; a key up to the
// limit, then a remainder up to the limit and the key's next occurrence that may end it.
constexpr std::size_t kWriteWindow = kFieldLimit + 1;
constexpr std::size_t kQueryWindow = kFieldLimit + 2 + kQueryMark.size();
constexpr std::size_t kRegSetWindow = 3 * kFieldLimit + 2;

std::size_t LineEndFrom(std::string_view text, std::size_t pos, std::size_t stop) {
    while (pos < stop && !IsLineEnd(text[pos])) ++pos;
    return pos;
}

bool LineEndBetween(std::string_view text, std::size_t from, std::size_t to) {
    for (std::size_t i = to; i > from; --i) {
        if (IsLineEnd(text[i - 1])) return true;
    }
    return false;
}

bool Contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != npos;
}

std::string Quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

std::string Cut(std::string_view text) {
    std::string out(text.substr(0, kFieldLimit));
    out += kCutMark;
    return out;
}

// Finds which of many texts occur in a given text in one pass over it (an Aho-Corasick automaton), so
// that comparing every registry value with every written file costs the length of the values, not their
// number times the number of files.
class PartMatcher {
  public:
    // The number of text (the same for the same text).
    uint32_t Add(std::string_view text) {
        uint32_t n = 0;
        for (char ch : text) {
            auto c = static_cast<unsigned char>(ch);
            uint32_t next = Child(n, c);
            if (next == 0) {
                next = static_cast<uint32_t>(nodes_.size());
                nodes_.push_back(Node{});
                nodes_[next].byte = c;
                nodes_[next].sibling = nodes_[n].child;
                nodes_[n].child = next;
            }
            n = next;
        }
        if (nodes_[n].id == kNone) nodes_[n].id = parts_++;
        return nodes_[n].id;
    }
    uint32_t parts() const { return parts_; }

    // Failure and output links, breadth first. After this, nothing more can be added.
    void Build() {
        std::vector<uint32_t> queue;
        for (uint32_t k = nodes_[0].child; k != 0; k = nodes_[k].sibling) queue.push_back(k);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            uint32_t u = queue[head];
            for (uint32_t v = nodes_[u].child; v != 0; v = nodes_[v].sibling) {
                uint32_t f = nodes_[u].fail;
                uint32_t target = 0;
                for (;;) {
                    target = Child(f, nodes_[v].byte);
                    if (target != 0 || f == 0) break;
                    f = nodes_[f].fail;
                }
                nodes_[v].fail = target;
                nodes_[v].out = nodes_[target].id != kNone ? target : nodes_[target].out;
                queue.push_back(v);
            }
        }
    }

    // Calls hit(number) once for every added text that occurs in text.
    template <typename F>
    void Match(std::string_view text, F&& hit) {
        ++round_;
        if (nodes_[0].id != kNone) hit(nodes_[0].id);  // the empty text occurs everywhere
        uint32_t s = 0;
        for (char ch : text) {
            auto c = static_cast<unsigned char>(ch);
            uint32_t next = Child(s, c);
            while (next == 0 && s != 0) {
                s = nodes_[s].fail;
                next = Child(s, c);
            }
            s = next;
            // A node already seen in this round has had its whole output chain reported.
            for (uint32_t t = nodes_[s].id != kNone ? s : nodes_[s].out; t != 0 && nodes_[t].round != round_;
                 t = nodes_[t].out) {
                nodes_[t].round = round_;
                hit(nodes_[t].id);
            }
        }
    }

  private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Node {
        uint32_t child = 0, sibling = 0, fail = 0, out = 0, id = kNone, round = 0;
        unsigned char byte = 0;
    };
    uint32_t Child(uint32_t n, unsigned char c) const {
        for (uint32_t k = nodes_[n].child; k != 0; k = nodes_[k].sibling) {
            if (nodes_[k].byte == c) return k;
        }
        return 0;
    }
    std::vector<Node> nodes_{1};
    uint32_t parts_ = 0;
    uint32_t round_ = 0;
};

}  // namespace

Mode ModeForPath(std::string_view path) {
    // The guest's capture listing, or the one of the worker's capture on the Researcher (same format).
    if (Contains(path, "windump.txt") || Contains(path, "hostcapture.txt")) return Mode::kCapture;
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

char* Analyzer::ReadSpace(std::size_t want) {
    if (held_ + want > capacity_) {
        std::size_t size = std::max(held_ + want, 2 * capacity_);
        auto bigger = std::make_unique<char[]>(size);
        if (held_ != 0) memcpy(bigger.get(), buffer_.get(), held_);
        buffer_ = std::move(bigger);
        capacity_ = size;
    }
    return buffer_.get() + held_;
}

void Analyzer::Commit(std::size_t got) {
    std::string_view text(buffer_.get(), held_ + got);
    if (awaited_ != 0) {
        // The kept bytes begin with an event whose window is still incomplete: nothing to do before
        // it is full or its line ends.
        std::string_view added = text.substr(held_);
        if (text.size() < awaited_ && std::none_of(added.begin(), added.end(), IsLineEnd)) {
            held_ = text.size();
            return;
        }
        awaited_ = 0;
    }
    std::size_t done = mode_ == Mode::kNone ? text.size() : Process(text, false);
    held_ = text.size() - done;
    if (held_ != 0 && done != 0) memmove(buffer_.get(), buffer_.get() + done, held_);
}

void Analyzer::Feed(std::string_view bytes) {
    // Pieces go through in slices, so a large one never needs a buffer of its own size.
    constexpr std::size_t kSlice = 256 * 1024;
    while (!bytes.empty()) {
        std::size_t n = std::min(bytes.size(), kSlice);
        memcpy(ReadSpace(n), bytes.data(), n);
        Commit(n);
        bytes.remove_prefix(n);
    }
}

// The patterns are looked for across the whole text and line ends only near a hit: most lines of a
// large file hold no pattern and pass at memory-search speed.
std::size_t Analyzer::Process(std::string_view text, bool atEnd) {
    const bool capture = mode_ == Mode::kCapture;
    // Pattern a settles its line at once (a query, a WriteFile event); pattern b (a RegSetValue event)
    // only at the line's end, as a later WriteFile event takes its place.
    const std::string_view patternA = capture ? kQueryMark : kWritePattern;
    auto find = [&](std::size_t from) {
        return capture ? EventHit{Find(text, kQueryMark, from), true} : FindEvent(text, from);
    };
    std::size_t pos = 0;
    EventHit next = find(0);
    for (;;) {
        if (next.at != npos && next.at < pos) next = find(pos);
        std::size_t hit = next.at;
        if (hit == npos) break;
        bool isA = next.settles;
        if (state_ != LineState::kScan) {
            if (LineEndBetween(text, pos, hit)) {
                EndLine();
            } else if (state_ == LineState::kSkip || !isA) {
                pos = hit + 1;  // a later pattern of a line whose event is known
                continue;
            }
        }
        std::size_t begin = hit + (isA ? patternA.size() : kRegSetPattern.size());
        std::size_t window = isA ? (capture ? kQueryWindow : kWriteWindow) : kRegSetWindow;
        std::size_t stop = std::min(text.size(), begin + window);
        std::size_t end = LineEndFrom(text, begin, stop);
        if (end == text.size() && end < begin + window && !atEnd) {
            awaited_ = begin + window - hit;  // the rest is to come; kept from the hit on
            return hit;
        }
        std::string_view after = text.substr(begin, end - begin);
        if (!isA) {
            pendingRegSet_.assign(after);
            state_ = LineState::kRegSetSeen;
        } else {
            if (capture) {
                OnQuery(after);
            } else {
                OnWrite(after);
            }
            pendingRegSet_.clear();
            state_ = LineState::kSkip;
        }
        pos = hit + 1;
    }
    if (state_ != LineState::kScan) {
        std::size_t end = LineEndFrom(text, pos, text.size());
        if (end < text.size()) {
            EndLine();
            pos = end + 1;
        } else if (atEnd) {
            EndLine();
        }
    }
    if (atEnd) return text.size();
    return std::max(pos, text.size() > kPatternTail ? text.size() - kPatternTail : 0);
}

void Analyzer::EndLine() {
    if (state_ == LineState::kRegSetSeen) {
        OnRegSet(pendingRegSet_);
        pendingRegSet_.clear();
        if (pendingRegSet_.capacity() > 2 * kRegSetWindow) pendingRegSet_.shrink_to_fit();
    }
    state_ = LineState::kScan;
}

void Analyzer::OnQuery(std::string_view after) {
    // The name runs to the next query mark or the first blank, whichever comes first.
    std::string_view printed = after.substr(0, Find(after, kQueryMark, 0));
    printed = printed.substr(0, printed.find(' '));
    if (printed.size() > kFieldLimit + 1) {
        Add("w;Resolving " + Quoted(Cut(printed)));  // no host name is that long: no TLD to judge
        return;
    }
    // tcpdump prints the name fully qualified; the trailing dot goes.
    std::string_view name = printed.empty() ? printed : printed.substr(0, printed.size() - 1);
    Add("w;Resolving " + Quoted(name));
    std::string tld = AsciiLower(name.size() > 2 ? name.substr(name.size() - 2) : name);
    if (!tld.empty() && Contains(badTlds_, tld)) Add("a;Suspicious TLD resolving " + Quoted(name));
}

void Analyzer::OnWrite(std::string_view after) {
    // The Path column, up to its closing quote. (The pattern begins with a quote, so its next occurrence
    // can never end the text earlier.)
    std::string_view path = after.substr(0, after.find('"'));
    if (path.size() > kFieldLimit) {
        // Its extension lies beyond what is kept: reported as a write, never judged as an executable.
        std::string cut = Cut(path);
        if (written_.Insert(cut, true)) Add("i;Writing to file " + Quoted(cut));
        return;
    }
    // Every finding below depends on the path alone: a path seen before adds nothing new.
    if (!written_.Insert(path, false)) return;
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

void Analyzer::OnRegSet(std::string_view after) {
    std::string_view key = after.substr(0, after.find('"'));
    if (key.size() > kFieldLimit) {
        // Where such a key ends is not kept, so neither is what follows it.
        registry_.Assign(Cut(key), "\"" + std::string(kCutMark));
        return;
    }
    // The remainder runs from the end of the key in the Path column (its closing quote first) to the
    // key's next occurrence or the end of the line.
    std::size_t begin = key.size();
    std::size_t next = key.empty() ? npos : Find(after, key, begin);
    std::string_view remainder = after.substr(begin, next == npos ? npos : next - begin);
    registry_.Assign(key, remainder.size() > kFieldLimit ? Cut(remainder) : std::string(remainder));
}

void Analyzer::EvaluateRegistry() {
    // Written files that can be named in a value: those with an extension (and kept whole), by their
    // lower-cased file part.
    std::vector<std::string_view> namedPaths;
    std::vector<uint32_t> partOfPath;
    PartMatcher matcher;
    written_.ForEach([&](std::string_view path, bool cut) {
        if (cut || Extension(path).empty()) return;
        std::string_view part = path;
        std::size_t slash = part.rfind('/');
        if (slash != npos) part.remove_prefix(slash + 1);
        if (!part.empty() && part.front() == '"') part.remove_prefix(1);
        part = part.substr(0, part.find('"'));
        partOfPath.push_back(matcher.Add(AsciiLower(part)));
        namedPaths.push_back(path);
    });
    matcher.Build();
    std::vector<std::vector<uint32_t>> pathsOfPart(matcher.parts());
    for (uint32_t i = 0; i < partOfPath.size(); ++i) pathsOfPart[partOfPath[i]].push_back(i);

    const auto& autostart = LowerAutostartKeys();
    std::vector<uint32_t> named;
    registry_.ForEach([&](std::string_view key, const std::string& remainder) {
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
        // The files named in this value, reported in the written-file set's order.
        named.clear();
        matcher.Match(AsciiLower(remainder), [&](uint32_t part) {
            named.insert(named.end(), pathsOfPart[part].begin(), pathsOfPart[part].end());
        });
        std::sort(named.begin(), named.end());
        for (uint32_t i : named) {
            Add("a;A written file is also set as registrykey-value " + Quoted(key) + " => " +
                Quoted(namedPaths[i]));
        }
    });
}

void Analyzer::Finish(const std::function<void(std::string_view)>& out) {
    if (mode_ != Mode::kNone) Process(std::string_view(buffer_.get(), held_), true);
    held_ = 0;
    if (mode_ == Mode::kProcessMonitor && registry_.size() != 0) EvaluateRegistry();
    findings_.ForEach([&](std::string_view line, NoValue) { out(line); });
}

std::vector<std::string> Analyzer::Finish() {
    std::vector<std::string> lines;
    Finish([&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

int OpenResultFile(const std::string& path, unsigned long long* size) {
    // Non-blocking open: a FIFO under a result-file name must not hang the runner. Only a plain file
    // of its own: a link in a results folder (copied, unpacked or shared) could name any file of
    // this machine.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *size = static_cast<unsigned long long>(st.st_size);
    return fd;
}

void ScanFile(const std::string& path, Analyzer& analyzer, std::size_t chunkSize) {
    // Only what the file held when it was opened is read.
    unsigned long long remaining = 0;
    int fd = OpenResultFile(path, &remaining);
    if (fd < 0) return;
    chunkSize = std::max<std::size_t>(1, chunkSize);
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(chunkSize, remaining));
        ssize_t got = read(fd, analyzer.ReadSpace(want), want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        remaining -= static_cast<unsigned long long>(got);
        analyzer.Commit(static_cast<std::size_t>(got));
    }
    close(fd);
}

void AnalyzeFile(const std::string& path, std::string_view rawBadTlds,
                 const std::function<void(std::string_view)>& out) {
    Mode mode = ModeForPath(path);
    if (mode == Mode::kNone) return;
    Analyzer analyzer(mode, BadTldList(rawBadTlds));
    ScanFile(path, analyzer);
    analyzer.Finish(out);
}

std::vector<std::string> AnalyzeFile(const std::string& path, std::string_view rawBadTlds) {
    std::vector<std::string> lines;
    AnalyzeFile(path, rawBadTlds, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

}  // namespace sandock::velmor
