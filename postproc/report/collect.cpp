// Gathering a run for the report: the same plug-ins, file patterns and address rules as postsandock,
// plus what the runner does not print (samples without findings, files, screenshots, run data).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <unordered_map>

#include "report.h"
#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/postproc/report_text.h"
#include "sandock/postproc/sample_loop.h"
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "sandock/text.h"

namespace sandock::report {
namespace {

// What follows the ResultPrefix in a log file's name: "++sandock.log2".
const std::string kLogSuffix = exchange::AgentLogName("");

// The rank is the enum's numeric value; CollectRun treats a lower rank as the worse level and
// keeps the lowest one seen as a sample's highest.
int LevelRank(Level level) {
    return static_cast<int>(level);
}

// When the path holds no "/", rfind gives npos and npos + 1 wraps to 0, so the whole path is
// returned.
std::string FileName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The extension after the last dot is compared case-insensitively, so "shot.PNG" counts as a
// picture and a name without a dot never does.
bool IsImageName(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext = sandock::ToLowerAscii(name.substr(dot + 1));
    // Pictures only; an SVG is a document that could carry script when opened on its own.
    return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "bmp";
}

// The start of a file (at most max bytes); *truncated when more follows.
std::string ReadHead(const std::string& path, std::size_t max, bool* truncated) {
    *truncated = false;
    int fd = postproc::OpenRegular(path);
    if (fd < 0) return "";
    // One byte more than max is asked for, so a file of exactly max bytes is not marked truncated
    // while one of max + 1 is.
    std::string out = ReadUpTo(fd, max + 1);
    close(fd);
    if (out.size() > max) {
        *truncated = true;
        out.resize(max);
    }
    return out;
}

// "_analysis_.txt": "configuration = <profile>" and "rundescription = <text>".
void ReadAnalysisFile(const std::string& path, Run* run) {
    // The text is read before the checks below, but it is used only once the file has passed them.
    bool truncated = false;
    std::string text = ReadHead(path, 65536, &truncated);
    struct stat st {};
    // Read only as a plain file of the folder itself (ReadHead opens it the same way).
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
    run->hasAnalysisFile = true;
    run->analysisTime = st.st_mtime;
    std::size_t pos = 0;
    // Each line may end in LF or CRLF; a key found on several lines keeps the value of the last
    // one, and the value is everything after the key on that line.
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (auto [key, target] : {std::pair{exchange::kAnalysisConfigurationKey, &run->configuration},
                                   std::pair{exchange::kAnalysisDescriptionKey, &run->description}}) {
            if (line.substr(0, key.size()) == key) *target = std::string(line.substr(key.size()));
        }
        pos = end + 1;
    }
}

}  // namespace

// The level key is the first character, and it only counts when a ";" follows. For example,
// "a;Dropped file" becomes Serious with the text "Dropped file". A line that no key matches keeps
// its whole text as the finding.
Finding ParseFinding(std::string_view line, std::string_view plugin) {
    Finding f;
    f.line = std::string(line);
    f.plugin = std::string(plugin);
    f.text = f.line;
    if (line.size() >= 2 && line[1] == ';') {
        switch (line[0]) {
            case 'a':
                f.level = Level::kSerious;
                break;
            case 'w':
                f.level = Level::kNoteworthy;
                break;
            case 'i':
                f.level = Level::kInformation;
                break;
            default:
                break;
        }
        // The two-character key is removed only when one of the three keys set the level.
        if (f.level != Level::kOther) f.text = std::string(line.substr(2));
    }
    return f;
}

// The key written for a level; kNone and any value outside the enum give "none".
const char* LevelKey(Level level) {
    switch (level) {
        case Level::kSerious:
            return "a";
        case Level::kNoteworthy:
            return "w";
        case Level::kInformation:
            return "i";
        case Level::kOther:
            return "";
        case Level::kNone:
            break;
    }
    // Reached for kNone and for any value outside the enum.
    return "none";
}

const char* LevelTitle(Level level) {
    switch (level) {
        case Level::kSerious:
            return "Serious";
        case Level::kNoteworthy:
            return "Noteworthy";
        case Level::kInformation:
            return "Information";
        case Level::kOther:
            return "Other";
        case Level::kNone:
            break;
    }
    return "No findings";
}

// The prefix is the log name without its agent-log suffix, or the whole name when that suffix is
// missing. Machine and type come from the prefix as the comment below shows.
void NameParts(const std::string& log, Sample* sample) {
    sample->log = log;
    sample->prefix = log.size() >= kLogSuffix.size() && log.ends_with(kLogSuffix)
                         ? log.substr(0, log.size() - kLogSuffix.size())
                         : log;
    sample->md5 = exchange::Md5OfResultName(log);
    // md5 "++" machine "+" type
    std::string_view rest(sample->prefix);
    std::size_t sep = rest.find(exchange::kSeparator);
    // Without the separator only log, prefix and md5 are set.
    if (sep == std::string_view::npos) return;
    rest.remove_prefix(sep + exchange::kSeparator.size());
    std::size_t plus = rest.find('+');
    // With no "+" after the separator, the rest is the machine and the type stays empty.
    if (plus == std::string_view::npos) {
        sample->machine = std::string(rest);
        return;
    }
    sample->machine = std::string(rest.substr(0, plus));
    sample->type = std::string(rest.substr(plus + 1));
}

// Builds one entry per analysed sample, keyed by md5, in log order, so an md5 analysed twice
// appears twice.
std::vector<std::pair<std::string, RunLogEntry>> ReadRunLog(const std::string& path) {
    std::vector<std::pair<std::string, RunLogEntry>> out;
    // The run log is read only if it opens as a regular file with one link; the descriptor serves
    // only as that check and is closed before the stream opens the path.
    int fd = postproc::OpenRegular(path);
    if (fd < 0) return out;
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::string line, analysing;
    bool haveMd5 = false, inAnalysis = false;
    while (std::getline(in, line)) {
        // "yyyy/mm/dd - hh:ii:ss | message"
        std::size_t bar = line.find(" | ");
        if (bar == std::string::npos) continue;
        std::string_view msg = std::string_view(line).substr(bar + 3);
        // An "analysing" line starts a new sample and ends whatever analysis came before.
        if (msg.starts_with(exchange::kLogAnalysing)) {
            analysing = std::string(msg.substr(exchange::kLogAnalysing.size()));
            haveMd5 = false;
            inAnalysis = false;
        } else if (msg.starts_with(exchange::kLogMd5) && !analysing.empty()) {
            out.push_back(
                {std::string(msg.substr(exchange::kLogMd5.size())), RunLogEntry{analysing, "", "", "", {}}});
            analysing.clear();
            haveMd5 = true;
            inAnalysis = true;
        } else if (msg.starts_with(exchange::kLogFileTool) && haveMd5) {
            out.back().second.fileType = std::string(msg.substr(exchange::kLogFileTool.size()));
            haveMd5 = false;
        } else if (inAnalysis && msg.starts_with(exchange::kLogSampleType)) {
            out.back().second.type = std::string(msg.substr(exchange::kLogSampleType.size()));
        } else if (inAnalysis && msg.starts_with(exchange::kLogPassFolder)) {
            out.back().second.resultFolder = std::string(msg.substr(exchange::kLogPassFolder.size()));
        } else if (inAnalysis && msg.starts_with(exchange::kLogResultMissing)) {
            out.back().second.missing.push_back(std::string(msg.substr(exchange::kLogResultMissing.size())));
        } else if (msg.starts_with("Analysis stopped")) {
            inAnalysis = false;
        }
    }
    return out;
}

// Matching is case-insensitive on the text after the last dot, so "Page.HTML" matches and
// "archive.html.zip" does not.
bool IsActiveContentName(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext = sandock::ToLowerAscii(name.substr(dot + 1));
    // Documents a browser renders with script or markup of their own: hypertext, vector pictures,
    // XML with its style sheets, saved web archives.
    for (const char* active : {"html", "htm", "shtml", "shtm", "xhtml", "xht", "svg", "svgz", "xml", "xsl",
                               "xslt", "mht", "mhtml", "hta", "htc", "pdf", "swf"}) {
        if (ext == active) return true;
    }
    return false;
}

std::string FullListCommand(const std::string& resultsDir, const std::string& md5) {
    // Quoted for a POSIX shell; the md5 of a guest-made name may hold anything.
    auto quote = [](const std::string& text) { return "'" + sandock::ReplaceAll(text, "'", "'\\''") + "'"; };
    return "postsandock " + quote(resultsDir) + " " + quote(md5);
}

// Every warning of the form "WARNING: Result file NAME is missing!" yields NAME. The line ends at
// the first CR or LF, and a warning whose line does not end in " is missing!" is skipped.
std::vector<std::string> MissingInAgentLog(std::string_view log) {
    std::vector<std::string> names;
    constexpr std::string_view kBegin = "WARNING: Result file ", kEnd = " is missing!";
    // The search resumes one byte past each match, so warnings that follow each other are all
    // found.
    for (std::size_t at = log.find(kBegin); at != std::string_view::npos; at = log.find(kBegin, at + 1)) {
        std::size_t start = at + kBegin.size();
        std::size_t lineEnd = log.find_first_of("\r\n", start);
        std::string_view rest =
            log.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        if (!rest.ends_with(kEnd)) continue;
        names.emplace_back(rest.substr(0, rest.size() - kEnd.size()));
    }
    return names;
}

namespace {
// The folder as the file system names it, for comparing a logged folder with the one reported.
std::string RealFolder(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    // When the path cannot be resolved, it is compared exactly as given.
    if (!real) return path;
    std::string out = real;
    std::free(real);
    return out;
}

// Which host analysed a sample of a central results tree, and what stayed there (written by
// sandock-collect from what the hosts stored; shown escaped like every other text).
void ReadHostsFile(const std::string& path, Sample* sample) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // Only the first 1000 lines are read. A later "host = " line replaces an earlier one, and each
    // "elsewhere = " line adds an entry; the 7 and 12 are the lengths of those keys.
    for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
        if (line.rfind("host = ", 0) == 0) sample->host = line.substr(7);
        if (line.rfind("elsewhere = ", 0) == 0) sample->elsewhere.push_back(line.substr(12));
    }
}

}  // namespace

// The steps run in this order: plug-ins and listing, the analysis file (which may name the
// configuration), the run log, then the sample loop, and finally sorting. False comes only from an
// unreadable results folder; every other read that fails simply leaves its fields empty.
bool CollectRun(const std::string& ownDir, const std::string& resultsDir, const std::string& runLogPath,
                Run* run, std::string* error, const postproc::RunOptions& options) {
    run->resultsDir = postproc::ResultsDirText(resultsDir);
    run->generated = time(nullptr);
    std::vector<std::string> plugins = postproc::FindPlugins(ownDir, &run->pluginDirOpened);
    for (const auto& p : plugins) run->plugins.push_back(FileName(p));

    postproc::Listing results = postproc::ListResults(run->resultsDir);
    if (!results.opened) {
        *error = "cannot read the results folder " + run->resultsDir + ": " + std::strerror(errno);
        return false;
    }
    ReadAnalysisFile(run->resultsDir + std::string(exchange::kAnalysisFile), run);

    std::unordered_map<std::string, RunLogEntry> originals;
    // Results missing per result prefix, from the analyses that filed into this folder.
    std::unordered_map<std::string, std::vector<std::string>> missingByPrefix;
    const std::string thisFolder = RealFolder(run->resultsDir);
    std::string logPath = runLogPath;
    // The run log is found through the profile only when the configuration is a bare name, so a
    // name taken from the analysis file cannot point at a path outside the profile directory.
    if (logPath.empty() && !run->configuration.empty() && run->configuration.find('/') == std::string::npos) {
        logPath = sandock::RunLogPath(sandock::ProfileDirectory() + run->configuration);
    }
    if (!logPath.empty()) {
        for (auto& [md5, entry] : ReadRunLog(logPath)) {
            // Missing results come from the run log only when the logged folder resolves to the
            // same real folder as the one being reported.
            if (!entry.missing.empty() && !entry.resultFolder.empty() &&
                RealFolder(entry.resultFolder) == thisFolder) {
                auto& names =
                    missingByPrefix[exchange::ResultPrefix(md5, exchange::kWorkerMachine, entry.type)];
                names.insert(names.end(), entry.missing.begin(), entry.missing.end());
            }
            // When an md5 was analysed more than once, its last entry in the log is the one kept.
            originals[md5] = std::move(entry);
        }
    }

    postproc::LoopOptions loop;
    loop.resultsDir = run->resultsDir;
    loop.logPattern = "*" + std::string(exchange::kAgentLog);
    loop.plugins = plugins;
    loop.program = "sandock-report";
    loop.jobs = options.jobs;
    loop.deadlines = options.deadlines;
    loop.addressOfEverySample = true;  // the page shows every sample's address, findings or not

    // This points into run->samples. Each onSample call sets it again after emplace_back, and the
    // other callbacks run only between that call and the next sample, so a reallocation never
    // leaves it stale while it is used.
    Sample* current = nullptr;
    std::vector<int64_t> perPlugin;  // the current sample's findings per plug-in
    postproc::LoopCallbacks callbacks;
    callbacks.onSample = [&](const postproc::SampleEntry& entry, const postproc::SampleFacts& facts) {
        run->samples.emplace_back();
        current = &run->samples.back();
        Sample& s = *current;
        NameParts(entry.log, &s);
        s.address = facts.address;
        s.logTime = facts.logTime;
        // The files are copied and sorted by name for the page, while the loop keeps its own
        // listing order.
        std::vector<std::string> all = entry.files;
        std::sort(all.begin(), all.end());
        for (auto& name : all) {
            SampleFile f;
            struct stat fst {};
            // A size is set only for a regular file; for any other entry f.size keeps its default.
            if (lstat((run->resultsDir + name).c_str(), &fst) == 0 && S_ISREG(fst.st_mode))
                f.size = fst.st_size;
            f.image = IsImageName(name);
            f.active = IsActiveContentName(name);
            f.name = std::move(name);
            s.files.push_back(std::move(f));
        }
        const std::string logSuffix = exchange::AgentLogName("");
        // The archive is named from the prefix and shown only if it is a regular file with one
        // link.
        if (entry.log.ends_with(logSuffix)) {
            std::string archive =
                exchange::ArchiveName(entry.log.substr(0, entry.log.size() - logSuffix.size()));
            struct stat ast {};
            if (lstat((run->resultsDir + archive).c_str(), &ast) == 0 && S_ISREG(ast.st_mode) &&
                ast.st_nlink == 1)
                s.archive = archive;
        }
        if (auto it = originals.find(s.md5); it != originals.end()) {
            s.originalPath = it->second.path;
            s.fileType = it->second.fileType;
        }
        s.logExcerpt = ReadHead(run->resultsDir + s.log, kLogExcerptBytes, &s.logTruncated);
        // The set merges the run log's list with the agent log's warnings, drops duplicates, and
        // sorts the names.
        std::set<std::string> missing;
        if (auto it = missingByPrefix.find(s.prefix); it != missingByPrefix.end())
            missing.insert(it->second.begin(), it->second.end());
        for (auto& name : MissingInAgentLog(s.logExcerpt)) missing.insert(std::move(name));
        s.missingResults.assign(missing.begin(), missing.end());
        ReadHostsFile(run->resultsDir + std::string(exchange::kHostsFolder) + s.md5 + "+" + s.type + ".txt",
                      &s);
        // Counts are per plug-in and restart with each sample.
        perPlugin.assign(plugins.size(), 0);
    };
    callbacks.onFinding = [&](std::size_t plugin, std::string_view line) {
        Sample& s = *current;
        // Only the first two characters are needed to find the level, so the full line is not
        // copied just to count it.
        Level level = ParseFinding(line.substr(0, std::min<std::size_t>(line.size(), 2)), "").level;
        if (LevelRank(level) < LevelRank(s.highest)) s.highest = level;
        ++s.levelCounts[LevelRank(level)];
        // Kept up to the bound; the rest is only counted. The line is kept as postsandock prints it.
        if (static_cast<std::size_t>(perPlugin[plugin]++) < kKeptFindings)
            s.findings.push_back(ParseFinding(postproc::TerminalSafe(line), run->plugins[plugin]));
    };
    callbacks.onSampleEnd = [&](const postproc::SampleEntry&) {
        // For example, a plug-in that printed kKeptFindings + 3 lines is listed with 3 omitted.
        for (std::size_t p = 0; p < perPlugin.size(); ++p) {
            if (perPlugin[p] > static_cast<int64_t>(kKeptFindings))
                current->omitted.emplace_back(run->plugins[p],
                                              perPlugin[p] - static_cast<int64_t>(kKeptFindings));
        }
    };
    // This may be called from the pool's threads, one call at a time, so each message reaches
    // stderr as one whole line.
    callbacks.warn = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    postproc::RunSampleLoop(loop, results, callbacks);

    // By name, then the worst first: by highest level, then by how many findings of that level.
    std::sort(run->samples.begin(), run->samples.end(),
              [](const Sample& a, const Sample& b) { return a.log < b.log; });
    // The count at the sample's highest level; a sample without findings counts 0.
    auto atHighest = [](const Sample& s) {
        return s.highest == Level::kNone ? 0 : s.levelCounts[LevelRank(s.highest)];
    };
    // The stable sort keeps the order by name among samples with the same level and count. For
    // example, a sample with five Serious findings comes before one with two, and any Serious
    // sample comes before a Noteworthy one.
    std::stable_sort(run->samples.begin(), run->samples.end(), [&](const Sample& a, const Sample& b) {
        if (a.highest != b.highest) return LevelRank(a.highest) < LevelRank(b.highest);
        return atHighest(a) > atHighest(b);
    });
    return true;
}

Counts CountFindings(const Run& run) {
    Counts c;
    for (const auto& s : run.samples) {
        c.serious += s.levelCounts[LevelRank(Level::kSerious)];
        c.noteworthy += s.levelCounts[LevelRank(Level::kNoteworthy)];
        c.information += s.levelCounts[LevelRank(Level::kInformation)];
        c.other += s.levelCounts[LevelRank(Level::kOther)];
        // Samples whose highest level is kOther or kNone count as clean, unless results are
        // missing; those count as not monitored.
        switch (s.highest) {
            case Level::kSerious:
                ++c.samplesSerious;
                break;
            case Level::kNoteworthy:
                ++c.samplesNoteworthy;
                break;
            case Level::kInformation:
                ++c.samplesInformation;
                break;
            default:
                if (s.missingResults.empty())
                    ++c.samplesClean;
                else
                    ++c.samplesNotMonitored;
                break;
        }
    }
    return c;
}

}  // namespace sandock::report
