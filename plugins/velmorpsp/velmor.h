// velmorpsp's analysis: Process Monitor CSV exports and tcpdump listings in, finding lines out.
// Plain C++ over byte strings, so the program itself is only argument handling and output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "bucket_table.h"

namespace velmor {

enum class Mode { kNone, kCapture, kProcessMonitor };

inline constexpr std::string_view kDefaultBadTlds = "ru,cn,br,kr,hk,tw,my,ro";

// Chosen by the file name alone (case-sensitive, anywhere in the path); the capture listing wins.
Mode ModeForPath(std::string_view path);

// The user's list with every "." removed and ASCII letters lower-cased; the default when that is empty.
std::string BadTldList(std::string_view raw);

// Lower-cases A to Z only.
std::string AsciiLower(std::string_view text);

// The text after the last "." of a path, searching back from the end and giving up at a "/" (a
// backslash does not stop it), cut at a double quote. Empty when there is none.
std::string_view Extension(std::string_view path);

// One analysis of one result file. Feed it the file's bytes in order through ScanLines (complete lines
// only: each piece must end at a line end or at the end of the file), then call Finish once.
class Analyzer {
  public:
    Analyzer(Mode mode, std::string badTlds);

    // Scans text made of whole lines (line ends: LF, CR, CR LF, NUL; the last line may lack one).
    void ScanLines(std::string_view text);
    // How many bytes at the start of an unfinished line no later step can need: all before the line's
    // first pattern occurrence (or, without one, all but a possible beginning of one). Lets a reader
    // keep pattern-free giant lines out of memory.
    std::size_t DroppablePrefix(std::string_view partialLine) const;
    // Evaluates what was collected and returns the finding lines in output order.
    std::vector<std::string> Finish();

  private:
    // The single-line handlers, for a line without its end mark and the offset of the line's first
    // occurrence of the mode's pattern.
    void OnQueryLine(std::string_view line, std::size_t hit);
    void OnWriteLine(std::string_view line, std::size_t hit);
    void OnRegSetLine(std::string_view line, std::size_t hit);
    void ScanCapture(std::string_view text);
    void ScanProcessMonitor(std::string_view text);
    void Add(std::string line) { findings_.Insert(line); }

    Mode mode_;
    std::string badTlds_;
    BucketSet findings_;
    BucketSet written_;
    BucketTable<std::string> registry_;
};

// Reads a result file from start to the length it had when opened, in bounded chunks, and hands whole
// lines to the analyzer. Anything that is not a readable regular file reads as empty.
void ScanFile(const std::string& path, Analyzer& analyzer, std::size_t chunkSize = 1 << 20);

// The complete run for one result file: mode by name, scan, findings in output order.
std::vector<std::string> AnalyzeFile(const std::string& path, std::string_view rawBadTlds);

}  // namespace velmor
