#include "sandock/gui/run_log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sandock::gui {

namespace {

// The offset from which the last `maxLines` lines of [from, size) start: scans backwards block by block, so a
// long log is never read whole. A final line without line feed counts as a line.
off_t StartOfLastLines(int fd, off_t from, off_t size, size_t maxLines) {
    char buf[65536];
    size_t feeds = 0;
    off_t end = size;
    bool first = true;
    while (end > from) {
        const off_t begin = std::max<off_t>(from, end - static_cast<off_t>(sizeof buf));
        const ssize_t n = pread(fd, buf, static_cast<size_t>(end - begin), begin);
        if (n <= 0) return from;
        for (ssize_t k = n - 1; k >= 0; --k) {
            if (buf[k] != '\n') continue;
            // The line feed that ends the data belongs to the last line.
            if (first && begin + k == size - 1) continue;
            if (++feeds == maxLines) return begin + k + 1;
        }
        first = false;
        end = begin;
    }
    return from;
}

}  // namespace

LogChunk ReadLogFrom(const std::string& path, int64_t offset, size_t maxLines) {
    LogChunk chunk;
    // Opened for update so that a missing log is created empty, as the worker will append to it.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        chunk.newOffset = offset;
        return chunk;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        chunk.newOffset = offset;
        return chunk;
    }
    if (st.st_size < offset) {
        offset = 0;
        chunk.restarted = true;
    }
    const off_t size = st.st_size;
    const off_t start = maxLines > 0 ? StartOfLastLines(fd, offset, size, maxLines) : offset;
    std::string data;
    data.reserve(static_cast<size_t>(size - start));
    char buf[65536];
    off_t pos = start;
    while (pos < size) {
        ssize_t n = pread(fd, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(size - pos)), pos);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    close(fd);
    size_t from = 0;
    while (from < data.size()) {
        size_t lf = data.find('\n', from);
        std::string line = data.substr(from, lf == std::string::npos ? std::string::npos : lf - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        chunk.lines.push_back(std::move(line));
        if (lf == std::string::npos) break;
        from = lf + 1;
    }
    chunk.newOffset = static_cast<int64_t>(pos);
    chunk.skipped = start > offset;
    chunk.ok = true;
    return chunk;
}

}  // namespace sandock::gui
