// postsandock's work: find the plug-ins next to the program, feed them every result file of every
// analysed sample in a results directory, and report what they print, one line per finding.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandock::postproc {

// The three plug-in name patterns, in the order their matches are taken.
inline constexpr std::string_view kPluginPatterns = "*.psp;*psp.bat;*psp.exe";
inline constexpr std::string_view kDateMask = "%yyyy/%mm/%dd-%hh:%ii:%ss";

// The most that is kept of one plug-in output line and of a sample address; a longer one keeps that
// many bytes followed by kCutMark. What a guest makes a plug-in print cannot grow the runner's memory.
inline constexpr std::size_t kLineLimit = 16384;
inline constexpr std::size_t kAddressLimit = 4096;
inline constexpr std::string_view kCutMark = "[cut]";

// How long a child may run before it is ended (with its whole session) and one warning is given: a
// plug-in over one result file (the risk plug-in reads a gigabyte in seconds), and unzip reading the
// first bytes of a sample copy.
struct Deadlines {
    std::chrono::milliseconds plugin{std::chrono::minutes(10)};
    std::chrono::milliseconds unzip{std::chrono::minutes(1)};
};

// A deadline in messages: "600 s", "0.5 s".
std::string SecondsText(std::chrono::milliseconds ms);

// A name in a message of the post-processing programs: control characters and backslashes written as
// \xNN, so that the name can be told back exactly (the run log's Printable masks them as "?" instead).
std::string EscapedForMessage(std::string_view name);
// A report field from a guest-made name or address (the md5 and address fields): control characters,
// backslashes and ";" written as \xNN, so that it can neither shift the fields nor reach a terminal.
std::string ReportField(std::string_view text);
// A plug-in's line as reported: control characters (C0, DEL and the UTF-8 form of the C1 controls)
// written as \xNN, everything else (backslashes of Windows paths included) unchanged.
std::string TerminalSafe(std::string_view text);

// The results directory argument as the report shows it: trimmed, with a final "/" unless empty.
std::string ResultsDirText(std::string_view arg);

// A shell-style pattern that matches text literally (its "*", "?" and "[" lose their meaning).
std::string LiteralPattern(std::string_view text);
// The pattern for the files of the sample whose log file is logName: every "sandock.log2" in the name
// is replaced by wildcard, the rest of the name matches only itself.
std::string SamplePattern(std::string_view logName, std::string_view wildcard);

// One directory listing: entry names in the order the directory gives them, directories left out.
struct Listing {
    bool opened = false;
    std::vector<std::string> names;
    // Entries left out of a results listing (not a directory, not a plain file of its own), with why.
    std::vector<std::pair<std::string, std::string>> skipped;
    // Names matching a shell-style pattern (fnmatch without escapes), in listing order. Only the names
    // that begin with the pattern's literal beginning are tried (found in an index sorted once), so
    // picking every sample's files out of a large listing stays near-linear.
    std::vector<std::string> Matching(const std::string& pattern) const;

  private:
    mutable std::vector<std::size_t> sorted_;  // positions in names, by name; built on first use
};
// The plug-in folder: every entry but directories (plug-ins may be links). Unlike sandock::ListDirectory
// (sorted names) it keeps the folder's order and matches patterns.
Listing ListPluginFolder(const std::string& dir);
// A results folder: only regular files with one link (lstat), so that a folder copied, unpacked or
// shared with links in it cannot make the programs read files outside it. The others are in skipped.
Listing ListResults(const std::string& dir);

// Full paths of the plug-ins in dir (with a final "/"); empty and !*opened when dir cannot be read.
std::vector<std::string> FindPlugins(const std::string& dir, bool* opened);

using LineSink = std::function<void(std::string_view)>;

// Collects plug-in output: lines end at LF (a CR before it belongs to the line end), lines that are
// blank after trimming are dropped, others passed on unchanged; a line beyond kLineLimit is cut there
// and marked, and the rest of it is passed over.
class LineCollector {
  public:
    explicit LineCollector(std::vector<std::string>* lines);
    explicit LineCollector(LineSink onLine) : onLine_(std::move(onLine)) {}
    void Feed(std::string_view data);
    void Finish();  // the last line, when the output did not end with a line feed

  private:
    void Emit(std::string_view line, bool cut);
    LineSink onLine_;
    std::string partial_;
    bool cut_ = false;  // partial_ holds the beginning of a line that went on beyond what it keeps
};

// How one plug-in call went.
struct PluginRun {
    bool started = false;
    std::string error;     // why it could not be started
    bool overdue = false;  // it was ended at its deadline; the lines before that were passed on
};

// Starts the plug-in (no shell, in a session of its own: it can neither read the terminal nor leave
// anything running) with the result file as its only argument and passes on its non-blank output
// lines. Reads until the plug-in has ended (or its deadline) and its output is drained.
PluginRun RunPlugin(const std::string& plugin, const std::string& resultFile, const LineSink& onLine,
                    std::chrono::milliseconds deadline);

// The web address held by a sample copy: when its first 20 bytes contain "://", its first line (cut
// at kAddressLimit).
std::optional<std::string> AddressInFile(const std::string& path);

// The same for the sample copy packed in an archive: only the first bytes of the first "*++sample.*"
// entry are read, through a pipe from "unzip -p" that is closed as soon as they are in; nothing is
// written to disk, however large the entry or the archive. unzip runs in a session of its own with
// an empty password, so an encrypted entry fails at once instead of asking on the terminal, and is
// ended at the deadline (*overdue set). Empty when there is no such entry, it holds no address, or
// unzip could not be started.
std::optional<std::string> AddressInArchive(const std::string& archive, std::chrono::milliseconds deadline,
                                            bool* overdue = nullptr);

// Opens a result file read-only: a regular file with one link, not through a symbolic link, and
// without blocking on a FIFO; -1 otherwise.
int OpenRegular(const std::string& path);

// The web address of the sample whose log file is logName (a name in results, the listing of
// resultsDir): from its copy filed unpacked, or (taking precedence) the copy packed into its archive.
// Empty when the sample is no web address. warn hears of an unzip ended at its deadline.
std::string SampleAddress(const std::string& resultsDir, const Listing& results, const std::string& logName,
                          std::chrono::milliseconds unzipDeadline, const LineSink& warn);

// The fields before the finding in every report line: md5 + ";" + date + ";" + address + ";", the md5
// and the address through ReportField.
std::string ReportPrefix(std::string_view md5, int64_t logTime, std::string_view address);

struct RunOptions {
    unsigned jobs = 0;  // plug-in calls at once; 0: one per processor
    Deadlines deadlines;
};

// The whole run. ownDir is the directory of the program (with a final "/"), args the command-line
// arguments after the program name; every output line goes to emit (without its line feed), every
// message about a skipped result file, a plug-in that cannot be started or a child ended at its
// deadline to warn. The lines are the same, in the same order, whatever the number of jobs.
void Run(const std::string& ownDir, const std::vector<std::string>& args, const LineSink& emit,
         const LineSink& warn, const RunOptions& options = {});

}  // namespace sandock::postproc
