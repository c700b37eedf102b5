// The plug-ins of the post-processing programs: finding them next to the program, and running one over
// a result file under a deadline while collecting its output lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sandock::postproc {

// The three plug-in name patterns, in the order their matches are taken.
inline constexpr std::string_view kPluginPatterns = "*.psp;*psp.bat;*psp.exe";

// The most that is kept of one plug-in output line; a longer one keeps that many bytes followed by
// kCutMark. What a guest makes a plug-in print cannot grow the runner's memory.
inline constexpr std::size_t kLineLimit = 16384;

// How long a child may run before it is ended (with its whole session) and one warning is given: a
// plug-in over one result file (the risk plug-in reads a gigabyte in seconds), and unzip reading the
// first bytes of a sample copy.
struct Deadlines {
    std::chrono::milliseconds plugin{std::chrono::minutes(10)};
    std::chrono::milliseconds unzip{std::chrono::minutes(1)};
    std::chrono::milliseconds capabilities{std::chrono::seconds(10)};  // the question below
};

// The one extension of the plug-in contract so far: a plug-in asked with the single argument
// kCapabilitiesArgument that prints the line kSeveralFilesCapability takes several result files in one
// call, as kFilesArgument followed by the files (at most kMaxFilesPerCall), and ends the lines of each
// file, in the order given, with one empty line. A plug-in that prints anything else (every plug-in
// written for one file per call prints nothing for a file of that name) is called once per file.
inline constexpr std::string_view kCapabilitiesArgument = "--capabilities";
inline constexpr std::string_view kSeveralFilesCapability = "several-files";
inline constexpr std::string_view kFilesArgument = "--files";
inline constexpr std::size_t kMaxFilesPerCall = 64;

// How the plug-ins of one run are called, in postsandock and sandock-report alike.
struct RunOptions {
    unsigned jobs = 0;  // plug-in calls at once; 0: one per processor
    Deadlines deadlines;
};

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
    // An empty line (nothing before its line end) goes to onEmptyLine instead of being dropped.
    LineCollector(LineSink onLine, std::function<void()> onEmptyLine)
        : onLine_(std::move(onLine)), onEmptyLine_(std::move(onEmptyLine)) {}
    void Feed(std::string_view data);
    void Finish();  // the last line, when the output did not end with a line feed

  private:
    void Emit(std::string_view line, bool cut);
    LineSink onLine_;
    std::function<void()> onEmptyLine_;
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
// anything running) with the result file as its last argument, after `mode` (empty for the findings;
// {"--indicators"} for the indicator mode), and passes on its non-blank output lines. Reads until the
// plug-in has ended (or its deadline) and its output is drained.
PluginRun RunPlugin(const std::string& plugin, const std::string& resultFile, const LineSink& onLine,
                    std::chrono::milliseconds deadline, const std::vector<std::string>& mode = {});

// Whether the plug-in declares kSeveralFilesCapability when asked (under the deadline).
bool TakesSeveralFiles(const std::string& plugin, std::chrono::milliseconds deadline, PluginRun* asked);

// How one call with several files went: beyond PluginRun, how many files the plug-in ended.
struct FilesRun {
    PluginRun run;
    std::size_t finished = 0;  // files whose end line came; the lines after them belong to the next
};

// Like RunPlugin, with kFilesArgument and the files: each line goes to onLine with the index of the
// file it belongs to (lines after the last file's end are dropped). The deadline holds per file: it
// starts again at each file's end.
FilesRun RunPluginOnFiles(const std::string& plugin, const std::vector<std::string>& resultFiles,
                          const std::function<void(std::size_t file, std::string_view line)>& onLine,
                          std::chrono::milliseconds deadline);

}  // namespace sandock::postproc
