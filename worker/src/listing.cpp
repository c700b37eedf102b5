/*
 * Lists the sample source by running find and reading its NUL-separated output. LineReader splits
 * the child's stdout into records, waiting through InstancePort so that the instance socket keeps
 * being drained during slow listings. Open must come before Next or SkipPast, and Close kills and
 * reaps find. CountSamples runs a separate full listing only to count the files.
 */
#include "sandock/worker/listing.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "sandock/worker/util.h"

namespace sandock::worker {

// Records already in the buffer are returned first. After end of input, a final piece without a
// separator is still returned as the last record, and false comes only once the buffer is empty. A
// read error is treated as end of input.
bool LineReader::Next(InstancePort& port, std::string& line) {
    while (true) {
        size_t lf = buffer_.find(separator_);
        if (lf != std::string::npos) {
            line.assign(buffer_, 0, lf);
            buffer_.erase(0, lf + 1);
            return true;
        }
        if (eof_ || fd_ < 0) {
            if (buffer_.empty()) return false;
            line.swap(buffer_);
            buffer_.clear();
            return true;
        }
        port.WaitReadable(fd_);
        char chunk[65536];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

IoStatus SampleListing::Open(const std::string& source) {
    Close();
    SpawnOptions options;
    options.captureStdout = true;
    // The source is one argument of its own: no shell ever sees it.
    auto child = Spawn({"find", "-H", source, "-type", "f", "-print0"}, options);
    if (!child) return child.status();
    child_.emplace(std::move(*child));
    reader_ = LineReader(child_->stdoutFd(), '\0');
    return {};
}

bool SampleListing::Next(InstancePort& port, std::string& path) {
    if (!child_) return false;
    while (reader_.Next(port, path)) {
        // Empty records are skipped, so a stray separator never yields an empty path.
        if (!path.empty()) return true;
    }
    return false;
}

// Consumes records up to and including the one equal to last after blanks are trimmed. A false
// return means the listing has been read to its end.
bool SampleListing::SkipPast(InstancePort& port, const std::string& last) {
    if (!child_) return false;
    const std::string wanted = TrimBlanks(last);
    std::string line;
    while (reader_.Next(port, line)) {
        if (TrimBlanks(line) == wanted) return true;
    }
    return false;
}

void SampleListing::Close() {
    if (!child_) return;
    // find is killed before Wait, so a child still writing into the pipe cannot keep Wait from
    // returning.
    if (child_->running()) child_->Kill(SIGKILL);
    child_->CloseStdout();
    child_->Wait();
    child_.reset();
    reader_.Reset(-1);
}

// This is a separate run of find, so its count can differ from what a later listing yields if the
// source changes in between.
IoResult<long> CountSamples(InstancePort& port, const std::string& source) {
    SampleListing listing;
    if (IoStatus opened = listing.Open(source); !opened) return opened;
    long count = 0;
    std::string line;
    while (listing.Next(port, line)) ++count;
    listing.Close();
    return count;
}

}  // namespace sandock::worker
