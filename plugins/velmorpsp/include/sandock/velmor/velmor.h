// velmorpsp's analysis: Process Monitor CSV exports and tcpdump listings in, finding lines out.
// Plain C++ over byte strings, so the program itself is only argument handling and output.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/velmor/bucket_table.h"

namespace sandock::velmor {

enum class Mode { kNone, kCapture, kProcessMonitor };

inline constexpr std::string_view kDefaultBadTlds = "ru,cn,br,kr,hk,tw,my,ro";

// The most that is kept of one path, registry key, queried name or registry remainder. A longer one
// (only a hostile guest writes such things) keeps its first kFieldLimit bytes followed by kCutMark, so
// memory stays bounded by the number of distinct findings whatever a result file holds.
inline constexpr std::size_t kFieldLimit = 4096;
inline constexpr std::string_view kCutMark = "[cut]";

// Chosen by the file name alone (case-sensitive, anywhere in the path); the capture listing wins.
Mode ModeForPath(std::string_view path);

// The user's list with every "." removed and ASCII letters lower-cased; the default when that is empty.
std::string BadTldList(std::string_view raw);

// Lower-cases A to Z only.
std::string AsciiLower(std::string_view text);

// The text after the last "." of a path, searching back from the end and giving up at a "/" (a
// backslash does not stop it), cut at a double quote. Empty when there is none.
std::string_view Extension(std::string_view path);

// One analysis of one result file. Feed it the file's bytes in order, in pieces of any size (a line may
// be split anywhere), then call Finish once. What it holds between pieces is bounded: the lines'
// events are recognised as the bytes pass, and only a few kilobytes after an event's pattern are kept.
class Analyzer {
  public:
    Analyzer(Mode mode, std::string badTlds);

    void Feed(std::string_view bytes);
    // For a reader that reads straight into the analyzer's buffer: room for up to `want` bytes, of
    // which Commit hands over the first `got`.
    char* ReadSpace(std::size_t want);
    void Commit(std::size_t got);

    // Ends the last line, evaluates what was collected and passes every finding line, in output
    // order, to out.
    void Finish(const std::function<void(std::string_view)>& out);
    // The same, collected.
    std::vector<std::string> Finish();

  private:
    enum class LineState {
        kScan,        // no event seen yet in the current line
        kRegSetSeen,  // a RegSetValue event was seen; a WriteFile event later in the line still wins
        kSkip,        // the line's event is settled; the rest of the line is passed over
    };

    // Handles the events in text (the kept bytes followed by the new ones) and returns how much of it
    // is done with; the rest is kept for the next call. atEnd: text runs to the end of the file.
    std::size_t Process(std::string_view text, bool atEnd);
    void EndLine();

    // The handlers get the bytes after the event's pattern up to the line's end, or up to their
    // window size when the line goes on.
    void OnQuery(std::string_view after);
    void OnWrite(std::string_view after);
    void OnRegSet(std::string_view after);
    void EvaluateRegistry();
    void Add(const std::string& line) { findings_.Insert(line); }

    Mode mode_;
    std::string badTlds_;
    LineState state_ = LineState::kScan;
    std::string pendingRegSet_;  // the window after a RegSetValue pattern, while kRegSetSeen

    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t held_ = 0;     // bytes at the start of buffer_ kept from earlier pieces
    std::size_t awaited_ = 0;  // when not 0: the kept bytes need to grow to this size, or a line end

    BucketSet findings_;
    BucketTable<bool> written_;  // value: the path was cut
    BucketTable<std::string> registry_;
};

// Opens a result file for reading: only a regular file with one link, not through a symbolic link, and
// without blocking on a FIFO. -1 otherwise; *size is its length when opened (all that is read of it).
int OpenResultFile(const std::string& path, unsigned long long* size);

// Reads a result file from start to the length it had when opened, in pieces of chunkSize bytes, into
// the analyzer. Anything that is not a readable regular file reads as empty.
void ScanFile(const std::string& path, Analyzer& analyzer, std::size_t chunkSize = 256 * 1024);

// The complete run for one result file: mode by name, scan, findings in output order.
void AnalyzeFile(const std::string& path, std::string_view rawBadTlds,
                 const std::function<void(std::string_view)>& out);
std::vector<std::string> AnalyzeFile(const std::string& path, std::string_view rawBadTlds);

}  // namespace sandock::velmor
