// The post-processing library of postsandock and sandock-report: find the plug-ins next to the program,
// feed them every result file of every analysed sample in a results directory, and collect what they
// print, one line per finding; the result-name rules and the address of a web-address sample.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postproc {

// The three plug-in name patterns, in the order their matches are taken.
inline constexpr std::string_view kPluginPatterns = "*.psp;*psp.bat;*psp.exe";
inline constexpr std::string_view kDateMask = "%yyyy/%mm/%dd-%hh:%ii:%ss";

// Removes blanks (spaces and tabs) at both ends.
std::string TrimBlanks(std::string_view text);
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
    // Names matching a shell-style pattern (fnmatch without escapes), in listing order.
    std::vector<std::string> Matching(const std::string& pattern) const;
};
Listing ListDirectory(const std::string& dir);

// Full paths of the plug-ins in dir (with a final "/"); empty and !*opened when dir cannot be read.
std::vector<std::string> FindPlugins(const std::string& dir, bool* opened);

// Collects plug-in output: lines end at LF (a CR before it belongs to the line end), lines that are
// blank after trimming are dropped, others kept unchanged.
class LineCollector {
  public:
    explicit LineCollector(std::vector<std::string>* lines) : lines_(lines) {}
    void Feed(std::string_view data);
    void Finish();  // the last line, when the output did not end with a line feed

  private:
    void Emit(std::string_view line);
    std::vector<std::string>* lines_;
    std::string partial_;
};

// Starts the plug-in (no shell) with the result file as its only argument and appends its non-blank
// output lines. Reads until the plug-in has ended and its output is drained. False when it could not
// be started.
bool RunPlugin(const std::string& plugin, const std::string& resultFile, std::vector<std::string>* lines);

// The web address held by a sample copy: when its first 20 bytes contain "://", its first line.
std::optional<std::string> AddressInFile(const std::string& path);

// Extracts the sample copies ("*++sample*") of an archive into dir (which must exist and be private to
// the caller) with unzip, run directly. False when unzip could not be started.
bool ExtractSampleCopies(const std::string& archive, const std::string& dir);

// Opens a file read-only when it is a regular file (a FIFO would block the open or the read); -1
// otherwise.
int OpenRegular(const std::string& path);

// A private directory for extracted sample copies under $TMPDIR (default /tmp), created exclusively
// (mode 0700); RemoveTree removes it with its content.
std::optional<std::string> MakePrivateDir();
void RemoveTree(const std::string& dir);

// The web address of the sample whose log file is log (a name in results, the listing of resultsDir):
// from its copy filed unpacked, or (taking precedence) the copy packed into its archive, which is
// extracted into a private directory and removed again. Empty when the sample is no web address.
std::string SampleAddress(const std::string& resultsDir, const Listing& results, const std::string& log);

// The md5 field of a report: the log file's name up to its first "++".
std::string Md5Of(std::string_view logName);

// The whole run. ownDir is the directory of the program (with a final "/"), args the command-line
// arguments after the program name; every output line goes to emit (without its line feed).
void Run(const std::string& ownDir, const std::vector<std::string>& args,
         const std::function<void(std::string_view)>& emit);

}  // namespace postproc
