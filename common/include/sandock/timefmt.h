// Time values of the system: seconds since 1970-01-01 00:00:00 of local wall-clock time (the time-zone
// offset is added, so formatting them as UTC shows local time).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sandock {

int64_t LocalNowSeconds();
// Replaces %yyyy, %mm, %dd, %hh, %ii, %ss (zero-padded) in mask.
std::string FormatTime(std::string_view mask, int64_t localSeconds);
// For real UTC stamps (a Unix time formatted as UTC).
inline std::string FormatUtc(std::string_view mask, int64_t unixSeconds) {
    return FormatTime(mask, unixSeconds);
}

}  // namespace sandock
