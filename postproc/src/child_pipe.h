// Reading a child's output pipe against a deadline: shared by the plug-in calls and the unzip reads.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sandock::postproc {

inline ssize_t ReadRetry(int fd, char* buf, std::size_t size) {
    ssize_t n;
    do {
        n = read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Milliseconds left until the deadline (0 when it has passed), for poll.
inline int MillisLeft(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

}  // namespace sandock::postproc
