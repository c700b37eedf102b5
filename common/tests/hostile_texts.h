// Texts a guest can put into names, finding lines and values: the markup and script of the report's
// browser test (postproc/report/tests/report_browser_test.py), quotes, a new line, a TAB, escape
// sequences, a C1 control, a byte that is not UTF-8. Every program that passes guest text on is tested
// with the same list.
#pragma once

#include <string>
#include <vector>

namespace sandock::test {

inline const std::vector<std::string>& HostileTexts() {
    static const std::vector<std::string> texts = {
        "<img src=x onerror=\"document.documentElement.setAttribute('data-pwned','1')\">",
        "</script><script>document.documentElement.setAttribute('data-pwned','2')</script>",
        "\"'><svg onload=document.documentElement.setAttribute('data-pwned','3')>",
        "javascript:document.documentElement.setAttribute('data-pwned','4')",
        "two\nlines\r\nand a\tTAB",
        "\x1b]0;window title\x07\x1b[2J",
        "C1 \xc2\x9b"
        "31m control",
        "not UTF-8 \xff\xfe",
        "back\\slash \"quoted\" {\"json\": [1]} $(id) `id` ;|&",
    };
    return texts;
}

}  // namespace sandock::test
