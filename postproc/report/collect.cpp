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
#include "sandock/profile_store.h"
#include "sandock/runlog.h"
#include "sandock/text.h"

namespace sandock::report {
namespace {

// What follows the ResultPrefix in a log file's name: "++sandock.log2".
const std::string kLogSuffix = exchange::AgentLogName("");

int LevelRank(Level level) {
    return static_cast<int>(level);
}

std::string FileName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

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
    std::string out(max + 1, '\0');
    std::size_t have = 0;
    while (have < out.size()) {
        ssize_t n = read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    close(fd);
    if (have > max) {
        *truncated = true;
        have = max;
    }
    out.resize(have);
    return out;
}

// "_analysis_.txt": "configuration = <profile>" and "rundescription = <text>".
void ReadAnalysisFile(const std::string& path, Run* run) {
    bool truncated = false;
    std::string text = ReadHead(path, 65536, &truncated);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    run->hasAnalysisFile = true;
    run->analysisTime = st.st_mtime;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (auto [key, target] : {std::pair{std::string_view("configuration = "), &run->configuration},
                                   std::pair{std::string_view("rundescription = "), &run->description}}) {
            if (line.substr(0, key.size()) == key) *target = std::string(line.substr(key.size()));
        }
        pos = end + 1;
    }
}

// Plug-in lines in an unlinked temporary file: plug-in index, length, bytes. When the file cannot be
// made or written, Put says so and the caller keeps the line in memory instead.
class Spill {
  public:
    Spill() {
        const char* tmp = getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/sandock-report.XXXXXX";
        int fd = mkstemp(path.data());
        if (fd < 0) return;
        unlink(path.c_str());
        file_ = fdopen(fd, "w+b");
        if (!file_) close(fd);
    }
    ~Spill() {
        if (file_) fclose(file_);
    }
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    bool Put(uint32_t plugin, const std::string& line) {
        if (!file_ || failed_) return false;
        uint32_t head[2] = {plugin, static_cast<uint32_t>(line.size())};
        if (line.size() > UINT32_MAX || fwrite(head, sizeof head, 1, file_) != 1 ||
            fwrite(line.data(), 1, line.size(), file_) != line.size()) {
            // Part of a record may be in the file: nothing after it can be trusted, and earlier
            // records are still read back by their counts.
            failed_ = true;
            return false;
        }
        ++count;
        return true;
    }
    bool Rewind() { return !file_ || (fflush(file_) == 0 && fseek(file_, 0, SEEK_SET) == 0); }
    bool Get(uint32_t* plugin, std::string* line) {
        uint32_t head[2];
        if (!file_ || fread(head, sizeof head, 1, file_) != 1) return false;
        *plugin = head[0];
        line->resize(head[1]);
        return fread(line->data(), 1, head[1], file_) == head[1];
    }

    std::size_t count = 0;  // records of the current sample

  private:
    FILE* file_ = nullptr;
    bool failed_ = false;
};

}  // namespace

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
        if (f.level != Level::kOther) f.text = std::string(line.substr(2));
    }
    return f;
}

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

void NameParts(const std::string& log, Sample* sample) {
    sample->log = log;
    sample->prefix = log.size() >= kLogSuffix.size() && log.ends_with(kLogSuffix)
                         ? log.substr(0, log.size() - kLogSuffix.size())
                         : log;
    sample->md5 = exchange::Md5OfResultName(log);
    // md5 "++" machine "+" type
    std::string_view rest(sample->prefix);
    std::size_t sep = rest.find(exchange::kSeparator);
    if (sep == std::string_view::npos) return;
    rest.remove_prefix(sep + exchange::kSeparator.size());
    std::size_t plus = rest.find('+');
    if (plus == std::string_view::npos) {
        sample->machine = std::string(rest);
        return;
    }
    sample->machine = std::string(rest.substr(0, plus));
    sample->type = std::string(rest.substr(plus + 1));
}

std::vector<std::pair<std::string, RunLogEntry>> ReadRunLog(const std::string& path) {
    std::vector<std::pair<std::string, RunLogEntry>> out;
    int fd = postproc::OpenRegular(path);
    if (fd < 0) return out;
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::string line, analysing;
    bool haveMd5 = false;
    while (std::getline(in, line)) {
        // "yyyy/mm/dd - hh:ii:ss | message"
        std::size_t bar = line.find(" | ");
        if (bar == std::string::npos) continue;
        std::string_view msg = std::string_view(line).substr(bar + 3);
        if (msg.starts_with("Analysing:   ")) {
            analysing = std::string(msg.substr(13));
            haveMd5 = false;
        } else if (msg.starts_with("MD5:         ") && !analysing.empty()) {
            out.push_back({std::string(msg.substr(13)), RunLogEntry{analysing, ""}});
            analysing.clear();
            haveMd5 = true;
        } else if (msg.starts_with("File-Tool:   ") && haveMd5) {
            out.back().second.fileType = std::string(msg.substr(13));
            haveMd5 = false;
        }
    }
    return out;
}

namespace {

// Which host analysed a sample of a central results tree, and what stayed there (written by
// sandock-collect from what the hosts stored; shown escaped like every other text).
void ReadHostsFile(const std::string& path, Sample* sample) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
        if (line.rfind("host = ", 0) == 0) sample->host = line.substr(7);
        if (line.rfind("elsewhere = ", 0) == 0) sample->elsewhere.push_back(line.substr(12));
    }
}

}  // namespace

bool CollectRun(const std::string& ownDir, const std::string& resultsDir, const std::string& runLogPath,
                Run* run, std::string* error) {
    run->resultsDir = postproc::ResultsDirText(resultsDir);
    run->generated = time(nullptr);
    std::vector<std::string> plugins = postproc::FindPlugins(ownDir, &run->pluginDirOpened);
    for (const auto& p : plugins) run->plugins.push_back(FileName(p));

    postproc::Listing results = postproc::ListDirectory(run->resultsDir);
    if (!results.opened) {
        *error = "cannot read the results folder " + run->resultsDir + ": " + std::strerror(errno);
        return false;
    }
    ReadAnalysisFile(run->resultsDir + "_analysis_.txt", run);

    std::unordered_map<std::string, RunLogEntry> originals;
    std::string logPath = runLogPath;
    if (logPath.empty() && !run->configuration.empty() && run->configuration.find('/') == std::string::npos) {
        logPath = sandock::RunLogPath(sandock::ProfileDirectory() + run->configuration);
    }
    if (!logPath.empty()) {
        for (auto& [md5, entry] : ReadRunLog(logPath)) originals[md5] = std::move(entry);
    }

    std::vector<std::string> logs = results.Matching("*" + std::string(exchange::kAgentLog));
    std::sort(logs.begin(), logs.end());
    // Findings wait in a spill file while the plug-ins run: every plug-in start forks this process,
    // and a fork costs more the more memory the process holds.
    Spill spill;
    std::vector<std::size_t> spillCounts;
    std::set<std::string> failedPlugins;
    for (const auto& log : logs) {
        Sample s;
        NameParts(log, &s);
        // Every file of the sample once from the whole listing; the plug-ins' files (the runner's
        // pattern) from that short list, in the same listing order.
        postproc::Listing own;
        own.opened = true;
        own.names = results.Matching(postproc::SamplePattern(log, "*"));
        // The same files and plug-in order as the runner, each finding marked with its plug-in.
        std::vector<std::string> files = own.Matching(postproc::SamplePattern(log, "*.*"));
        std::vector<std::string> lines;
        for (std::size_t p = 0; p < plugins.size(); ++p) {
            for (const auto& file : files) {
                lines.clear();
                std::string error;
                // Told once per plug-in: one that cannot start fails the same way for every file.
                if (!postproc::RunPlugin(plugins[p], run->resultsDir + file, &lines, &error) &&
                    failedPlugins.insert(plugins[p]).second)
                    std::fprintf(
                        stderr,
                        "sandock-report: plug-in %s could not be started (%s): its findings are missing\n",
                        plugins[p].c_str(), error.c_str());
                for (const auto& l : lines) {
                    Level level = ParseFinding(std::string_view(l).substr(0, 2), "").level;
                    if (LevelRank(level) < LevelRank(s.highest)) s.highest = level;
                    if (!spill.Put(static_cast<uint32_t>(p), l))
                        s.findings.push_back(ParseFinding(l, run->plugins[p]));
                }
            }
        }
        spillCounts.push_back(spill.count);
        spill.count = 0;
        s.address = postproc::SampleAddress(run->resultsDir, own, log);

        struct stat st {};
        if (stat((run->resultsDir + log).c_str(), &st) == 0) s.logTime = st.st_mtime;
        std::vector<std::string> all = own.names;
        std::sort(all.begin(), all.end());
        for (auto& name : all) {
            SampleFile f;
            struct stat fst {};
            if (stat((run->resultsDir + name).c_str(), &fst) == 0) f.size = fst.st_size;
            f.image = IsImageName(name);
            f.name = std::move(name);
            s.files.push_back(std::move(f));
        }
        std::string archive = sandock::ReplaceAll(log, std::string(kLogSuffix), ".zip");
        struct stat ast {};
        if (archive != log && stat((run->resultsDir + archive).c_str(), &ast) == 0 && S_ISREG(ast.st_mode)) {
            s.archive = archive;
        }
        if (auto it = originals.find(s.md5); it != originals.end()) {
            s.originalPath = it->second.path;
            s.fileType = it->second.fileType;
        }
        ReadHostsFile(run->resultsDir + std::string(exchange::kHostsFolder) + s.md5 + "+" + s.type + ".txt",
                      &s);
        run->samples.push_back(std::move(s));
    }
    if (!spill.Rewind()) {
        *error = "cannot read back the findings from a temporary file: " + std::string(std::strerror(errno));
        return false;
    }
    for (std::size_t i = 0; i < run->samples.size(); ++i) {
        Sample& s = run->samples[i];
        std::vector<Finding> kept = std::move(s.findings);  // those the spill file could not take
        s.findings.clear();
        for (std::size_t n = 0; n < spillCounts[i]; ++n) {
            uint32_t plugin = 0;
            std::string line;
            if (!spill.Get(&plugin, &line)) {
                *error = "cannot read back the findings from a temporary file";
                return false;
            }
            s.findings.push_back(
                ParseFinding(line, plugin < run->plugins.size() ? run->plugins[plugin] : ""));
        }
        s.findings.insert(s.findings.end(), std::make_move_iterator(kept.begin()),
                          std::make_move_iterator(kept.end()));
        s.logExcerpt = ReadHead(run->resultsDir + s.log, kLogExcerptBytes, &s.logTruncated);
    }
    // The worst first: by highest level, then by how many findings of that level; names keep ties.
    auto atHighest = [](const Sample& s) {
        return std::count_if(s.findings.begin(), s.findings.end(),
                             [&s](const Finding& f) { return f.level == s.highest; });
    };
    std::stable_sort(run->samples.begin(), run->samples.end(), [&](const Sample& a, const Sample& b) {
        if (a.highest != b.highest) return LevelRank(a.highest) < LevelRank(b.highest);
        return atHighest(a) > atHighest(b);
    });
    return true;
}

Counts CountFindings(const Run& run) {
    Counts c;
    for (const auto& s : run.samples) {
        for (const auto& f : s.findings) {
            switch (f.level) {
                case Level::kSerious:
                    ++c.serious;
                    break;
                case Level::kNoteworthy:
                    ++c.noteworthy;
                    break;
                case Level::kInformation:
                    ++c.information;
                    break;
                default:
                    ++c.other;
                    break;
            }
        }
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
                ++c.samplesClean;
                break;
        }
    }
    return c;
}

}  // namespace sandock::report
