/*
 * LocalNowSeconds adds the local UTC offset to the current time, and FormatTime breaks seconds
 * down with gmtime_r, so together they print local wall-clock time.
 */
#include "sandock/timefmt.h"

#include <cstdio>
#include <ctime>

namespace sandock {

int64_t LocalNowSeconds() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return static_cast<int64_t>(now) + local.tm_gmtoff;
}

std::string FormatTime(std::string_view mask, int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    struct Field {
        std::string_view token;
        int value;
        int width;
    };
    const Field fields[] = {{"%yyyy", tm.tm_year + 1900, 4}, {"%mm", tm.tm_mon + 1, 2},
                            {"%dd", tm.tm_mday, 2},          {"%hh", tm.tm_hour, 2},
                            {"%ii", tm.tm_min, 2},           {"%ss", tm.tm_sec, 2}};
    std::string out;
    size_t i = 0;
    while (i < mask.size()) {
        bool matched = false;
        for (const Field& f : fields) {
            if (mask.substr(i, f.token.size()) == f.token) {
                char buf[16];
                // Each value is zero-padded to the token's width: minute 5 under "%ii" prints
                // "05".
                std::snprintf(buf, sizeof buf, "%0*d", f.width, f.value);
                out += buf;
                i += f.token.size();
                matched = true;
                break;
            }
        }
        // Any other text, a lone "%" included, is copied one byte at a time.
        if (!matched) out += mask[i++];
    }
    return out;
}

}  // namespace sandock
