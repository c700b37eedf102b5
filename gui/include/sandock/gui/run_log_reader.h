// Reading the run log for the GUI's log window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sandock::gui {

// Reads the run log from a byte offset to its end. A log shorter than the offset (replaced or cut) is read
// from its start again, which `restarted` tells.
struct LogChunk {
    std::vector<std::string> lines;
    int64_t newOffset = 0;
    bool restarted = false;
    bool skipped = false;
    bool ok = false;
};
// With maxLines > 0 only the last maxLines lines are read (`skipped` tells that earlier ones were left out).
LogChunk ReadLogFrom(const std::string& path, int64_t offset, size_t maxLines = 0);

}  // namespace sandock::gui
