// The sample listing of directory mode: the output of `find -H SOURCE -type f -print0`, read name by
// name while find runs. Names are NUL-separated: a line feed in a folder name cannot split one path
// into two. -H follows a sample source that is itself a link to a folder, and nothing below it.
#pragma once

#include <optional>
#include <string>

#include "sandock/process.h"
#include "sandock/worker/instance.h"

namespace sandock::worker {

// Reads lines from a child's standard output, answering the InstancePort while it waits.
class LineReader {
  public:
    explicit LineReader(int fd = -1, char separator = '\n') : fd_(fd), separator_(separator) {}
    void Reset(int fd) {
        fd_ = fd;
        buffer_.clear();
        eof_ = false;
    }
    // The next line (without its separator, a trailing CR kept). False when the output is exhausted.
    bool Next(InstancePort& port, std::string& line);

  private:
    int fd_;
    char separator_;
    std::string buffer_;
    bool eof_ = false;
};

class SampleListing {
  public:
    ~SampleListing() { Close(); }
    // Starts find; a failure when it cannot be started: the listing is then empty.
    IoStatus Open(const std::string& source);
    // The next non-empty line; false when the listing is exhausted.
    bool Next(InstancePort& port, std::string& path);
    // Reads until a name equal to `last` has been read, both compared without blanks and tabs at their
    // ends (the profile cannot keep them). False when none was (the listing is then exhausted).
    bool SkipPast(InstancePort& port, const std::string& last);
    // Ends find if it still runs and reaps it.
    void Close();
    bool open() const { return child_.has_value(); }

  private:
    std::optional<Child> child_;
    LineReader reader_;
};

// Number of non-empty names of the listing; a failure when find cannot be started.
IoResult<long> CountSamples(InstancePort& port, const std::string& source);

}  // namespace sandock::worker
