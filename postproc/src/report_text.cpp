#include "sandock/postproc/report_text.h"

#include <cstdio>

#include "sandock/text.h"
#include "sandock/timefmt.h"

namespace sandock::postproc {
namespace {

void Hex(std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

bool IsControl(unsigned char b) {
    return b < 0x20 || b == 0x7f;
}

}  // namespace

std::string SecondsText(std::chrono::milliseconds ms) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

namespace {
// C0 controls and DEL as \xNN, and so every byte of `also`; with `c1` also U+0080 to U+009F in their
// UTF-8 form, which a terminal may take as escape sequences (U+009B opens one).
std::string Escaped(std::string_view text, std::string_view also, bool c1) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (IsControl(b) || also.find(text[i]) != std::string_view::npos) {
            Hex(out, b);
        } else if (c1 && b == 0xc2 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
            Hex(out, b);
            Hex(out, static_cast<unsigned char>(text[++i]));
        } else {
            out += text[i];
        }
    }
    return out;
}
}  // namespace

std::string EscapedForMessage(std::string_view name) {
    return Escaped(name, "\\", false);
}

std::string ReportField(std::string_view text) {
    return Escaped(text, ";\\", true);
}

std::string TerminalSafe(std::string_view text) {
    // Most lines hold nothing to write differently: they are copied as they are.
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (IsControl(b) || b == 0xc2) return Escaped(text, "", true);
    }
    return std::string(text);
}

std::string ResultsDirText(std::string_view arg) {
    std::string dir = TrimBlanks(arg);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

std::string ReportPrefix(std::string_view md5, int64_t logTime, std::string_view address) {
    std::string out = ReportField(md5);
    out += ';';
    out += FormatUtc(kDateMask, logTime);
    out += ';';
    out += ReportField(address);
    out += ';';
    return out;
}

}  // namespace sandock::postproc
