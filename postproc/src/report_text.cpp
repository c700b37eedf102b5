/*
 * Formats the text pieces of the report: durations as seconds, fields and lines with control bytes
 * escaped, the results path with a trailing '/', and the "md5;time;address;" prefix of each
 * finding.
 */
#include "sandock/postproc/report_text.h"

#include <cstdio>

#include "sandock/text.h"
#include "sandock/timefmt.h"

namespace sandock::postproc {

std::string SecondsText(std::chrono::milliseconds ms) {
    char buf[32];
    // %g drops trailing zeros: 1500 ms gives "1.5 s", 30000 ms gives "30 s".
    snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

std::string EscapedForMessage(std::string_view name) {
    return HexEscaped(name, "\\", false);
}

std::string ReportField(std::string_view text) {
    return HexEscaped(text, ";\\", true);
}

std::string TerminalSafe(std::string_view text) {
    // Most lines hold nothing to write differently: they are copied as they are.
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // A single control byte or 0xc2 byte sends the whole text through HexEscaped; otherwise it
        // is copied unchanged.
        if (b < 0x20 || b == 0x7f || b == 0xc2) return HexEscaped(text);
    }
    return std::string(text);
}

std::string ResultsDirText(std::string_view arg) {
    std::string dir = TrimBlanks(arg);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

std::string ReportPrefix(std::string_view md5, int64_t logTime, std::string_view address) {
    // ReportField hands ';' and '\\' to HexEscaped, so md5 and address cannot add fields to the
    // line.
    std::string out = ReportField(md5);
    out += ';';
    out += FormatUtc(kDateMask, logTime);
    out += ';';
    out += ReportField(address);
    out += ';';
    return out;
}

}  // namespace sandock::postproc
