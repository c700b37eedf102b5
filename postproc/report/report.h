// sandock-report: the findings of one result folder as a self-contained HTML page and as JSON data.
// Collection uses the runner's library (plug-ins, result-name rules, web-address samples); rendering
// treats every text that came from the guest as hostile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/postproc/plugins.h"

namespace sandock::report {

// Finding levels by the plug-ins' convention ("a;", "w;", "i;"); kOther for lines without one.
enum class Level { kSerious, kNoteworthy, kInformation, kOther, kNone };

struct Finding {
    Level level = Level::kOther;
    std::string text;    // the line without its level and ";" (the whole line for kOther)
    std::string line;    // the plug-in's line unchanged, as postsandock reports it
    std::string plugin;  // file name of the plug-in that printed it
};

struct SampleFile {
    std::string name;  // file name in the results folder
    int64_t size = -1;
    bool image = false;   // a picture the browser shows as a thumbnail (screenshot)
    bool active = false;  // a document a browser would run script in (HTML, SVG, XML, ...): no link
};

struct Sample {
    std::string log;     // the log file's name, which names the sample
    std::string prefix;  // the ResultPrefix: log name without "++sandock.log2"
    std::string md5;
    std::string machine;       // the machine number between "++" and "+"
    std::string type;          // the sample-type id
    std::string originalPath;  // from the run log when it names this md5, else empty
    std::string fileType;      // the file tool's description from the run log, else empty
    std::string address;       // web address of a URL sample, else empty
    std::string host;          // the host that analysed it (a central tree of sandock-collect), else empty
    std::vector<std::string> elsewhere;  // "FILE HOST:PATH" of files that stayed on that host
    int64_t logTime = 0;                 // modification time of the log file (Unix seconds)
    std::vector<Finding> findings;       // those kept: at most kKeptFindings per plug-in
    // Findings per level (indexed by Level, kOther included), kept or not.
    int levelCounts[4] = {0, 0, 0, 0};
    // Plug-ins (by file name) whose findings beyond kKeptFindings were counted but not kept.
    std::vector<std::pair<std::string, int64_t>> omitted;
    std::vector<SampleFile> files;  // the sample's plain files, in name order
    // Results the guest did not send (from the worker's run log and the agent's log): the sample ran
    // without that monitoring, so no findings must not read as a clean sample.
    std::vector<std::string> missingResults;
    std::string archive;     // the archive's name, empty when there is none
    std::string logExcerpt;  // the start of the agent's log
    bool logTruncated = false;
    Level highest = Level::kNone;
};

struct Run {
    std::string resultsDir;  // as the runner writes it: with a final "/"
    bool hasAnalysisFile = false;
    std::string configuration;  // from "_analysis_.txt"
    std::string description;
    int64_t analysisTime = 0;  // modification time of "_analysis_.txt": the start of the pass
    int64_t generated = 0;
    std::vector<std::string> plugins;  // file names
    bool pluginDirOpened = false;
    std::vector<Sample> samples;  // serious first, then noteworthy, information, the rest; by name
};

struct Counts {
    int serious = 0, noteworthy = 0, information = 0, other = 0;
    int samplesSerious = 0, samplesNoteworthy = 0, samplesInformation = 0, samplesClean = 0;
    int samplesNotMonitored = 0;  // without findings and with results missing: not counted clean
};

// Bytes of the agent's log kept in the report per sample.
inline constexpr std::size_t kLogExcerptBytes = 16384;
// Findings kept per sample and plug-in; beyond that they are counted, and the page and the JSON name
// how many more there were and the postsandock command that lists them all. A guest file that makes a
// plug-in print millions of lines cannot make the report need gigabytes.
inline constexpr std::size_t kKeptFindings = 2000;

// A file type a browser runs script in when it is opened on its own (by the name's extension): such
// result files are offered as text or download, never linked as pages.
bool IsActiveContentName(std::string_view name);
// The command that lists every finding of a sample: postsandock over the folder, for its md5.
std::string FullListCommand(const std::string& resultsDir, const std::string& md5);

// The level of a plug-in line and its text without the level mark.
Finding ParseFinding(std::string_view line, std::string_view plugin);
const char* LevelKey(Level level);    // "a", "w", "i", "" (other), "none"
const char* LevelTitle(Level level);  // "Serious", "Noteworthy", ...

// Splits the log name into prefix, md5, machine and type by the result-name rules.
void NameParts(const std::string& log, Sample* sample);

// Original names by md5 from a run log: the worker logs "Analysing:   <path>", "MD5:         <md5>"
// and "File-Tool:   <description>" for each analysis.
struct RunLogEntry {
    std::string path;
    std::string fileType;
    std::string type;                  // "Sample-Type:"
    std::string resultFolder;          // "Results of this pass:" as logged before this analysis, else empty
    std::vector<std::string> missing;  // "Result missing, the Proband did not send it:" names
};
std::vector<std::pair<std::string, RunLogEntry>> ReadRunLog(const std::string& path);
// The names of the agent log's "WARNING: Result file NAME is missing!" lines.
std::vector<std::string> MissingInAgentLog(std::string_view log);

// Collects the whole run: plug-ins from ownDir (with a final "/"), every sample of resultsDir. False
// (with the reason in *error) when the results folder cannot be read.
bool CollectRun(const std::string& ownDir, const std::string& resultsDir, const std::string& runLogPath,
                Run* run, std::string* error, const postproc::RunOptions& options = {});

Counts CountFindings(const Run& run);

// --- rendering ---------------------------------------------------------------------------------

std::string HtmlEscape(std::string_view text);
// True when the text is a URL with the scheme http, https or ftp, and nothing before the scheme.
bool IsSafeUrl(std::string_view url);
// Percent-encodes a relative path for an href/src: everything but unreserved characters, "+" and "/".
std::string EncodePath(std::string_view path);
// ISO 8601 UTC ("2010-03-07T14:05:09Z").
std::string IsoUtc(int64_t unixSeconds);

// linkBase: the results folder relative to the report's folder ("" or ending in "/").
// Both are written piece by piece (a sample at a time) to write, which returns false when the output
// cannot be written; they return false then.
using Writer = std::function<bool(std::string_view)>;
[[nodiscard]] bool RenderHtml(const Run& run, const std::string& linkBase, const Writer& write);
[[nodiscard]] bool RenderJson(const Run& run, const Writer& write);
// The same into one text (tests, small runs).
std::string RenderHtml(const Run& run, const std::string& linkBase);
std::string RenderJson(const Run& run);
// One sample's entry of the JSON document, as RenderJson writes it (sandock-web serves it on its own).
std::string SampleJson(const Run& run, const Sample& sample);

}  // namespace sandock::report
