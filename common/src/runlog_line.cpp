/*
 * Builds one line of the form "date - time | message" and appends it, with a line feed, through a
 * single write to a file opened for appending, created with mode 0644 when absent; no lock is
 * taken here.
 */
#include "sandock/runlog_line.h"

#include <fcntl.h>
#include <unistd.h>

#include "sandock/fs.h"
#include "sandock/timefmt.h"

namespace sandock {

std::string FormatRunLogLine(int64_t localSeconds, std::string_view message) {
    std::string line = FormatTime("%yyyy/%mm/%dd - %hh:%ii:%ss", localSeconds);
    line += " | ";
    line += message;
    return line;
}

bool AppendRunLogLineUnlocked(const std::string& runLogPath, std::string_view message) {
    std::string line = FormatRunLogLine(LocalNowSeconds(), message) + "\n";
    int fd = open(runLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, line);
    return close(fd) == 0 && ok;
}

}  // namespace sandock
