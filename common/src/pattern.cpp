/*
 * Wraps PCRE2 for 8-bit strings. Compile builds the compiled code and keeps an error text on
 * failure. Search and Matches run that code against a subject, each creating and freeing its own
 * match data per call. Without a successful Compile, both searches find nothing.
 */
#include "sandock/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace sandock {

void Pattern::CodeDeleter::operator()(void* code) const {
    pcre2_code_free(static_cast<pcre2_code*>(code));
}

bool Pattern::Compile(std::string_view pattern) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                                     &errorCode, &errorOffset, nullptr);
    // The old code is released even when compilation fails, so a failed Compile leaves no usable
    // pattern.
    code_.reset(code);
    error_.clear();
    if (code) return true;
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(errorCode, buffer, sizeof buffer);
    // Falls back to the bare error number when PCRE2 has no message for it.
    error_ = n < 0 ? "error " + std::to_string(errorCode)
                   : std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    return false;
}

bool Pattern::Search(std::string_view subject) const {
    if (!code_) return false;
    auto* code = static_cast<pcre2_code*>(code_.get());
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!md) return false;
    const int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
}

std::vector<std::pair<size_t, size_t>> Pattern::Matches(std::string_view subject) const {
    std::vector<std::pair<size_t, size_t>> matches;
    if (!code_) return matches;
    auto* code = static_cast<pcre2_code*>(code_.get());
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!md) return matches;
    PCRE2_SIZE pos = 0;
    while (pos <= subject.size()) {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, 0,
                                   md, nullptr);
        if (rc < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        matches.emplace_back(ov[0], ov[1]);
        // An empty match would be found again at the same place, so the search moves one byte past
        // it. For example, "a*" on "ba" gives (0,0), (1,2) and (2,2), and then pos 3 ends the
        // loop.
        pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    pcre2_match_data_free(md);
    return matches;
}

}  // namespace sandock
