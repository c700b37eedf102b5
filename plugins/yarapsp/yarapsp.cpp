#include "sandock/yarapsp/yarapsp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/profile_store.h"
#include "sandock/text.h"

namespace sandock::yarapsp {

namespace {

constexpr std::string_view kLogSuffix = "++sandock.log2";
constexpr std::string_view kSampleEntry = "++sample";
// Listings of tools, written on the Researcher or by the monitoring tools: they carry no payload of the
// sample, only names of what it did (and a rule for a domain would match them by accident).
constexpr std::string_view kNoPayload[] = {"++windump.txt", "++hostcapture.txt", "++procmon.csv"};

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string NamePart(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Quoted(std::string_view text) {
    return "\"" + Printable(text) + "\"";
}

std::string ErrnoText() {
    return std::strerror(errno);
}

uint64_t PositiveNumber(const char* text, uint64_t fallback) {
    if (!text || !*text) return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0) return fallback;
    return value;
}

// ---- the rule set ----------------------------------------------------------------------------------

struct RuleFile {
    std::string name;  // inside the rules folder
    std::string text;
};

// Why rules kept in a file or folder with this owner and mode are not used: another user could change
// what the scans report, or hide a finding. Empty when only this user (or root) can change them.
std::string Untrusted(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & S_IWOTH) return "it is writable by every user";
    if (st.st_mode & S_IWGRP) return "it is writable by its group";
    return "";
}

// One rule file, read whole when it is a regular file that only this user (or root) can change. Else
// the cause for the warning line.
std::string ReadRuleFile(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "cannot be read: " + ErrnoText();
    struct stat st;
    std::string problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "cannot be read: not a regular file";
    } else if (const std::string why = Untrusted(st); !why.empty()) {
        problem = "is left out, " + why;
    } else {
        out->clear();
        if (const IoStatus read = ReadAll(fd, *out); !read) problem = "cannot be read: " + read.cause();
    }
    ::close(fd);
    return problem;
}

// The rule files of the folder, sorted by name. Empty when the folder cannot be read or is open to
// other users.
std::vector<RuleFile> ReadRuleFiles(const std::string& dir, const LineSink& warning) {
    std::vector<RuleFile> files;
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dirFd < 0 ? nullptr : ::fdopendir(dirFd);
    if (!d) {
        // A missing default folder only means that no rules were set up.
        if (errno != ENOENT || std::getenv("SANDOCK_YARA_RULES"))
            warning("yarapsp: the rules folder " + dir + " cannot be read: " + ErrnoText());
        if (dirFd >= 0) ::close(dirFd);
        return files;
    }
    // Checked on the folder that is read, not on a name that could be switched in between.
    struct stat st;
    std::string why = ::fstat(dirFd, &st) == 0 ? Untrusted(st) : "cannot be examined: " + ErrnoText();
    if (!why.empty()) {
        warning("yarapsp: the rules folder " + dir + " is not used, " + why);
        ::closedir(d);
        return files;
    }
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || !(EndsWith(name, ".yar") || EndsWith(name, ".yara"))) continue;
        RuleFile file{name, {}};
        if (const std::string problem = ReadRuleFile(dir + name, &file.text); !problem.empty()) {
            warning("yarapsp: rule file " + dir + name + " " + problem);
            continue;
        }
        files.push_back(std::move(file));
    }
    ::closedir(d);
    std::sort(files.begin(), files.end(),
              [](const RuleFile& a, const RuleFile& b) { return a.name < b.name; });
    return files;
}

uint64_t Fnv1a(std::string_view text, uint64_t h = 14695981039346656037ull) {
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string Hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

struct CompileErrors {
    std::string file;
    std::vector<std::string> messages;
};

void CollectCompileMessage(int level, const char* fileName, int line, const YR_RULE*, const char* message,
                           void* user) {
    if (level != YARA_ERROR_LEVEL_ERROR) return;
    auto* errors = static_cast<CompileErrors*>(user);
    errors->messages.push_back((fileName ? std::string(fileName) : errors->file) + " line " +
                               std::to_string(line) + ": " + (message ? message : "error"));
}

// The externals every scan sets, declared empty so that rule files that compare them compile.
bool DefineExternals(YR_COMPILER* compiler) {
    for (const char* name : kExternalNames) {
        if (yr_compiler_define_string_variable(compiler, name, "") != ERROR_SUCCESS) return false;
    }
    return true;
}

// Adds one rule file to the compiler, in a namespace of its own (two files may name a rule alike).
// False, with the compiler's messages, when it does not compile.
bool AddRuleFile(YR_COMPILER* compiler, const std::string& dir, const RuleFile& file, CompileErrors* errors) {
    const std::string path = dir + file.name;
    errors->file = path;
    yr_compiler_set_callback(compiler, CollectCompileMessage, errors);
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        errors->messages.push_back(path + ": " + ErrnoText());
        return false;
    }
    int failures = yr_compiler_add_file(compiler, f, file.name.c_str(), path.c_str());
    std::fclose(f);
    return failures == 0;
}

// Compiles every file that compiles on its own; the others are named once on the warning sink.
YR_RULES* CompileRules(const std::string& dir, const std::vector<RuleFile>& files, const LineSink& warning) {
    std::vector<const RuleFile*> good;
    for (const RuleFile& file : files) {
        // A compiler cannot take more input after an error, so each file is tried alone first.
        YR_COMPILER* trial = nullptr;
        if (yr_compiler_create(&trial) != ERROR_SUCCESS) return nullptr;
        if (!DefineExternals(trial)) {
            yr_compiler_destroy(trial);
            return nullptr;
        }
        CompileErrors errors;
        if (AddRuleFile(trial, dir, file, &errors)) {
            good.push_back(&file);
        } else {
            std::string text = errors.messages.empty() ? dir + file.name : errors.messages.front();
            warning("yarapsp: rule file does not compile, its rules are left out: " + text);
        }
        yr_compiler_destroy(trial);
    }
    if (good.empty()) return nullptr;
    YR_COMPILER* compiler = nullptr;
    if (yr_compiler_create(&compiler) != ERROR_SUCCESS) return nullptr;
    YR_RULES* rules = nullptr;
    bool ok = DefineExternals(compiler);
    for (const RuleFile* file : good) {
        if (!ok) break;
        CompileErrors errors;
        if (!AddRuleFile(compiler, dir, *file, &errors)) {
            // Changed between the trial and now: the set is left without it next time.
            warning("yarapsp: rule file changed while compiling: " + dir + file->name);
            ok = false;
            break;
        }
    }
    if (ok && yr_compiler_get_rules(compiler, &rules) != ERROR_SUCCESS) rules = nullptr;
    yr_compiler_destroy(compiler);
    return rules;
}

// The compiled set of the folder: from the cache while the sources are unchanged, else compiled and
// cached. Null when there are no usable rules.
YR_RULES* LoadRules(const Settings& settings, const LineSink& warning) {
    std::vector<RuleFile> files = ReadRuleFiles(settings.rulesDir, warning);
    if (files.empty()) return nullptr;
    // The set's form (the externals it declares) counts as much as its sources.
    uint64_t digest = Fnv1a(YR_VERSION);
    for (const char* name : kExternalNames) digest = Fnv1a(name, digest);
    for (const RuleFile& file : files) {
        digest = Fnv1a(file.name, digest);
        digest = Fnv1a(std::string_view("\0", 1), digest);
        digest = Fnv1a(file.text, digest);
        digest = Fnv1a(std::string_view("\0", 1), digest);
    }
    const std::string stem = "rules-" + Hex(Fnv1a(settings.rulesDir)) + "-";
    const std::string cached = settings.cacheDir + stem + Hex(digest) + ".yarc";
    YR_RULES* rules = nullptr;
    if (::access(cached.c_str(), R_OK) == 0 && yr_rules_load(cached.c_str(), &rules) == ERROR_SUCCESS)
        return rules;
    rules = CompileRules(settings.rulesDir, files, warning);
    if (!rules) return nullptr;

    // Cached under a temporary name first, so a parallel reader never loads half a file.
    if ((!EnsureProfileDirectory() || ::mkdir(settings.cacheDir.c_str(), 0700) != 0) && errno != EEXIST) {
        warning("yarapsp: the compiled rules cannot be kept (" + ErrnoText() + "): " + settings.cacheDir);
        return rules;
    }
    const std::string temp = cached + ".tmp" + std::to_string(::getpid());
    if (yr_rules_save(rules, temp.c_str()) != ERROR_SUCCESS || ::rename(temp.c_str(), cached.c_str()) != 0) {
        warning("yarapsp: the compiled rules cannot be kept (write failed): " + cached);
        ::unlink(temp.c_str());
        return rules;
    }
    // Older compiled sets of the same folder are of no further use.
    if (DIR* d = ::opendir(settings.cacheDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind(stem, 0) == 0 && settings.cacheDir + name != cached)
                (void)::unlink((settings.cacheDir + name).c_str());  // a leftover only costs space
        }
        ::closedir(d);
    }
    return rules;
}

// ---- scanning --------------------------------------------------------------------------------------

struct Match {
    std::string rule, severity, description;
    bool haveScore = false;
    int64_t score = 0;
};

struct ScanState {
    std::vector<Match> matches;
};

bool ParseScore(const YR_META* meta, int64_t* score) {
    if (meta->type == META_TYPE_INTEGER) {
        *score = meta->integer;
        return true;
    }
    if (meta->type != META_TYPE_STRING || !meta->string || !*meta->string) return false;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(meta->string, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *score = value;
    return true;
}

int CollectMatch(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
    if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
    const YR_RULE* rule = static_cast<const YR_RULE*>(data);
    Match match;
    match.rule = rule->identifier;
    const YR_META* meta = nullptr;
    yr_rule_metas_foreach(rule, meta) {
        if (!meta->identifier) continue;
        const std::string_view key = meta->identifier;
        if (key == "score" && !match.haveScore) match.haveScore = ParseScore(meta, &match.score);
        if (meta->type != META_TYPE_STRING || !meta->string) continue;
        const std::string_view value = meta->string;
        if (key == "severity" && (value == "a" || value == "w" || value == "i")) match.severity = value;
        if (key == "description") match.description = value;
    }
    static_cast<ScanState*>(user)->matches.push_back(std::move(match));
    return CALLBACK_CONTINUE;
}

// A rule's level: its "severity" when it names one, else from its "score", else noteworthy.
std::string LevelOf(const Match& match, const ScoreLevels& levels) {
    if (!match.severity.empty()) return match.severity;
    if (!match.haveScore) return "w";
    if (match.score >= levels.serious) return "a";
    if (match.score >= levels.noteworthy) return "w";
    return "i";
}

// Scans one buffer (the first `size` bytes of something `fullSize` bytes long) named `label`.
void ScanBuffer(YR_RULES* rules, const uint8_t* data, size_t size, uint64_t fullSize,
                const std::string& label, const Externals& externals, const Settings& settings,
                const FindingSink& finding, const LineSink& warning) {
    YR_SCANNER* scanner = nullptr;
    if (yr_scanner_create(rules, &scanner) != ERROR_SUCCESS) {
        warning("yarapsp: scan of " + Printable(label) + " failed (no scanner)");
        return;
    }
    const std::string* values[] = {&externals.filename, &externals.filepath, &externals.extension,
                                   &externals.filetype, &externals.owner};
    static_assert(std::size(values) == std::size(kExternalNames));
    for (size_t i = 0; i < std::size(values); ++i) {
        // A value is a C string for libyara: a guest's name cut at a NUL byte is still its name.
        if (yr_scanner_define_string_variable(scanner, kExternalNames[i], values[i]->c_str()) !=
            ERROR_SUCCESS)
            warning("yarapsp: the external " + std::string(kExternalNames[i]) + " cannot be set for " +
                    Printable(label));
    }
    ScanState state;
    yr_scanner_set_callback(scanner, CollectMatch, &state);
    yr_scanner_set_flags(scanner, SCAN_FLAGS_FAST_MODE);
    yr_scanner_set_timeout(scanner, settings.timeoutSeconds);
    static const uint8_t kNothing = 0;
    int rc = yr_scanner_scan_mem(scanner, size ? data : &kNothing, size);
    yr_scanner_destroy(scanner);
    for (const Match& m : state.matches) {
        std::string line =
            LevelOf(m, settings.scoreLevels) + ";YARA rule " + Quoted(m.rule) + " matches " + Quoted(label);
        if (!m.description.empty()) line += ": " + Printable(m.description);
        finding({std::move(line), m.rule});
    }
    if (fullSize > size)
        finding({"i;YARA scanned only the first " + std::to_string(size) + " of " + std::to_string(fullSize) +
                     " bytes of " + Quoted(label),
                 ""});
    if (rc == ERROR_SCAN_TIMEOUT) {
        finding({"i;YARA scan of " + Quoted(label) + " stopped after " +
                     std::to_string(settings.timeoutSeconds) + " s, incomplete",
                 ""});
    } else if (rc != ERROR_SUCCESS) {
        warning("yarapsp: scan of " + Printable(label) + " failed (libyara error " + std::to_string(rc) +
                ")");
    }
}

// A result file's name in its parts: the sample-type of its result prefix and what follows the prefix
// and "++" (the whole name when it has no prefix).
struct ResultNameParts {
    std::string type, rest;
};

ResultNameParts SplitResultName(std::string_view name) {
    ResultNameParts parts{"", std::string(name)};
    const size_t first = name.find(exchange::kSeparator);  // md5 "++" machine "+" type "++" rest
    if (first == std::string_view::npos) return parts;
    const std::string_view afterMd5 = name.substr(first + exchange::kSeparator.size());
    const size_t second = afterMd5.find(exchange::kSeparator);
    if (second == std::string_view::npos) return parts;
    const std::string_view machineAndType = afterMd5.substr(0, second);
    const size_t plus = machineAndType.find('+');
    if (plus != std::string_view::npos) parts.type = std::string(machineAndType.substr(plus + 1));
    parts.rest = std::string(afterMd5.substr(second + exchange::kSeparator.size()));
    return parts;
}

// What is scanned is opened as the post-processing reads result files (OpenSingleLinkFile): a link could
// lead out of the result folder, a FIFO would make the scan wait.
void ScanPlainFile(YR_RULES* rules, const std::string& path, const Settings& settings,
                   const FindingSink& finding, const LineSink& warning) {
    const IoResult<int> opened = OpenSingleLinkFile(path);
    if (!opened) {
        warning("yarapsp: " + Printable(path) + " cannot be read: " + opened.cause());
        return;
    }
    const int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        warning("yarapsp: " + Printable(path) + " cannot be read: " + ErrnoText());
        ::close(fd);
        return;
    }
    const uint64_t fullSize = static_cast<uint64_t>(st.st_size);
    const size_t size = static_cast<size_t>(std::min<uint64_t>(fullSize, settings.maxBytes));
    void* map = nullptr;
    if (size > 0) {
        map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            warning("yarapsp: " + Printable(path) + " cannot be mapped: " + ErrnoText());
            ::close(fd);
            return;
        }
    }
    ::close(fd);
    const std::string name = NamePart(path);
    const ResultNameParts parts = SplitResultName(name);
    ScanBuffer(rules, static_cast<const uint8_t*>(map), size, fullSize, name,
               ExternalsFor(parts.rest, path, parts.type), settings, finding, warning);
    if (map) ::munmap(map, size);
}

// Reads up to maxBytes of one archive entry into memory. False when nothing could be read.
bool ReadEntry(zip_t* archive, zip_uint64_t index, uint64_t maxBytes, std::string* data, bool* more,
               std::string* error) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (!entry) {
        *error = zip_strerror(archive);
        return false;
    }
    data->clear();
    *more = false;
    constexpr size_t kChunk = size_t{1} << 20;
    bool ok = true;
    while (data->size() < maxBytes) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, maxBytes - data->size()));
        size_t at = data->size();
        data->resize(at + want);
        zip_int64_t n = zip_fread(entry, data->data() + at, want);
        if (n < 0) {
            data->resize(at);
            *error = zip_file_strerror(entry);
            ok = false;
            break;
        }
        data->resize(at + static_cast<size_t>(n));
        if (n == 0) break;
    }
    if (ok && data->size() >= maxBytes) {
        char probe;
        *more = zip_fread(entry, &probe, 1) > 0;
    }
    zip_fclose(entry);
    return ok || !data->empty();
}

// The sample copy of a log file's analysis, read from the archive prefix + ".zip" beside it.
void ScanArchivedSample(YR_RULES* rules, const std::string& logPath, const Settings& settings,
                        const FindingSink& finding, const LineSink& warning) {
    const std::string dir = logPath.substr(0, logPath.size() - NamePart(logPath).size());
    const std::string name = NamePart(logPath);
    const std::string prefix = name.substr(0, name.size() - kLogSuffix.size());
    const std::string archivePath = dir + prefix + ".zip";
    const IoResult<int> opened = OpenSingleLinkFile(archivePath);
    if (!opened) {
        // Without an archive the sample copy was filed unpacked and is scanned as a file of its own.
        if (opened.errorNumber() != ENOENT)
            warning("yarapsp: archive " + Printable(archivePath) + " cannot be read: " + opened.cause());
        return;
    }
    const int fd = *opened;
    int zipError = 0;
    zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &zipError);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, zipError);
        warning("yarapsp: archive " + Printable(archivePath) +
                " cannot be opened: " + zip_error_strerror(&error));
        zip_error_fini(&error);
        ::close(fd);
        return;
    }
    const std::string wanted = prefix + std::string(kSampleEntry);
    const std::string type = SplitResultName(name).type;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        const char* entryName = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
        if (!entryName || std::string_view(entryName).rfind(wanted, 0) != 0) continue;
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(archive, index, 0, &info) != 0) continue;
        if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) && info.encryption_method != ZIP_EM_NONE) {
            finding({"w;YARA could not scan " + Quoted(entryName) + ": it is encrypted in the archive", ""});
            continue;
        }
        std::string data, error;
        bool more = false;
        if (!ReadEntry(archive, index, settings.maxBytes, &data, &more, &error)) {
            warning("yarapsp: " + Printable(entryName) + " in " + Printable(archivePath) +
                    " cannot be read: " + error);
            continue;
        }
        if (!error.empty())
            warning("yarapsp: " + Printable(entryName) + " in " + Printable(archivePath) + " is damaged (" +
                    error + "); what could be read is scanned");
        uint64_t fullSize = data.size();
        if (more)
            fullSize = std::max<uint64_t>((info.valid & ZIP_STAT_SIZE) ? info.size : 0, data.size() + 1);
        const std::string copyName = SplitResultName(entryName).rest;
        ScanBuffer(rules, reinterpret_cast<const uint8_t*>(data.data()), data.size(), fullSize, entryName,
                   ExternalsFor(copyName, copyName, type), settings, finding, warning);
    }
    zip_discard(archive);  // read-only: closes the descriptor as well
}

}  // namespace

Settings SettingsFromEnvironment() {
    Settings s;
    const char* rules = std::getenv("SANDOCK_YARA_RULES");
    s.rulesDir = rules && *rules ? std::string(rules) : ProfileDirectory() + "yara";
    if (s.rulesDir.back() != '/') s.rulesDir += '/';
    s.cacheDir = ProfileDirectory() + ".yara-cache/";
    s.maxBytes = PositiveNumber(std::getenv("SANDOCK_YARA_MAX_BYTES"), kDefaultMaxBytes);
    s.timeoutSeconds = static_cast<int>(std::min<uint64_t>(
        PositiveNumber(std::getenv("SANDOCK_YARA_TIMEOUT"), kDefaultTimeoutSeconds), 86400));
    if (const char* levels = std::getenv("SANDOCK_YARA_SCORE_LEVELS")) {
        long long serious = 0, noteworthy = 0;
        char tail = 0;
        if (std::sscanf(levels, "%lld,%lld%c", &serious, &noteworthy, &tail) == 2 && serious >= noteworthy)
            s.scoreLevels = {serious, noteworthy};
    }
    return s;
}

Externals ExternalsFor(std::string_view name, std::string_view path, std::string_view type) {
    Externals e;
    e.filename = std::string(name);
    e.filepath = std::string(path);
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos)
        e.extension = ToLowerAscii(name.substr(dot));
    for (char c : type) e.filetype += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return e;
}

Scanner::Scanner(Settings settings, LineSink warning)
    : settings_(std::move(settings)), warning_(std::move(warning)) {}

Scanner::~Scanner() {
    if (rules_) yr_rules_destroy(rules_);
    if (initialised_) yr_finalize();
}

YR_RULES* Scanner::Rules() {
    if (loaded_) return rules_;
    loaded_ = true;
    if (yr_initialize() != ERROR_SUCCESS) {
        warning_("yarapsp: libyara cannot be initialised");
        return nullptr;
    }
    initialised_ = true;
    rules_ = LoadRules(settings_, warning_);
    return rules_;
}

void Scanner::Scan(const std::string& path, const FindingSink& finding) {
    const std::string name = NamePart(path);
    const bool isLog = EndsWith(name, kLogSuffix);
    if (!isLog) {
        for (std::string_view end : kNoPayload) {
            if (EndsWith(name, end)) return;
        }
    }
    YR_RULES* rules = Rules();
    if (!rules) return;
    if (isLog) {
        ScanArchivedSample(rules, path, settings_, finding, warning_);
    } else {
        ScanPlainFile(rules, path, settings_, finding, warning_);
    }
}

}  // namespace sandock::yarapsp
