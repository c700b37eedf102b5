/*
 * Turns a tcpdump listing or a Process Monitor CSV export into (kind, value) indicators.
 * IndicatorsOfFile picks the mode from the path, reads the file through OpenResultFile up to the
 * length it had when opened, and feeds IndicatorScanner, which splits lines at LF, CR or NUL and
 * hands each non-empty line to CaptureLine or ProcessMonitorLine. Pairs go into a std::set, so
 * duplicates collapse and Finish emits them sorted by kind, then value. Capture lines share state
 * across lines: a query's id must come before its answer, and the answer before an HTTP request,
 * for the URL to carry the queried name.
 */
#include "sandock/velmor/indicators.h"

#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "sandock/text.h"

namespace sandock::velmor {
namespace {

// CR counts too, so CRLF yields an empty line between the two bytes, which EndLine skips.
bool IsLineEnd(char c) {
    return c == '\n' || c == '\r' || c == '\0';
}

struct Field {
    std::string text;
    bool complete = true;  // the field ended within the kept part of its line
};

// The fields of a CSV line (quoted with doubled quotes inside, or plain up to the next comma), up to
// `want` of them. A quoted field that runs to the end of a cut line is incomplete.
std::vector<Field> CsvFields(std::string_view line, bool cut, std::size_t want) {
    std::vector<Field> fields;
    std::size_t i = 0;
    // i <= size lets a trailing comma yield a final empty field ("a,b," gives "a", "b", "");
    // setting i to size + 1 after the last field ends the loop.
    while (fields.size() < want && i <= line.size()) {
        Field f;
        if (i < line.size() && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        f.text += '"';
                        i += 2;
                        continue;
                    }
                    closed = true;
                    ++i;
                    break;
                }
                f.text += line[i++];
            }
            // A quoted field is incomplete only when its closing quote is missing and the line was
            // cut; an unclosed quote on a whole line still counts as complete.
            f.complete = closed || !cut;
            // Bytes between the closing quote and the next comma are dropped.
            std::size_t comma = line.find(',', i);
            i = comma == std::string_view::npos ? line.size() + 1 : comma + 1;
        } else {
            std::size_t comma = line.find(',', i);
            f.text = std::string(
                line.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
            // A plain field that runs to the end of a cut line may have lost its tail.
            f.complete = comma != std::string_view::npos || !cut;
            i = comma == std::string_view::npos ? line.size() + 1 : comma + 1;
        }
        fields.push_back(std::move(f));
    }
    return fields;
}

// Splits on single spaces; runs of spaces give no empty tokens, and tabs are not separators.
std::vector<std::string_view> Tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t end = line.find(' ', i);
        if (end == std::string_view::npos) end = line.size();
        if (end > i) tokens.push_back(line.substr(i, end - i));
        i = end + 1;
    }
    return tokens;
}

// An address in its canonical form (inet_ntop), or nothing when the text is none.
std::optional<std::string> CanonicalAddress(std::string_view text) {
    std::string s(text);
    unsigned char bytes[16];
    char out[INET6_ADDRSTRLEN];
    // The family is chosen by the presence of a colon, so a text is tried under one family only.
    int family = s.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(family, s.c_str(), bytes) != 1) return std::nullopt;
    if (inet_ntop(family, bytes, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
}

// tcpdump -n writes an end point as the address followed by "." and the port ("10.0.2.15.1040",
// "2001:db8::1.443"), or the address alone (ICMP).
struct EndPoint {
    std::string address;
    std::string port;
};

std::optional<EndPoint> ParseEndPoint(std::string_view token, bool v6) {
    // tcpdump ends the destination end point with ':'.
    if (!token.empty() && token.back() == ':') token.remove_suffix(1);
    EndPoint e;
    std::size_t dot = token.rfind('.');
    bool hasPort = v6 ? dot != std::string_view::npos : std::count(token.begin(), token.end(), '.') == 4;
    std::string_view address = hasPort ? token.substr(0, dot) : token;
    if (hasPort) e.port = std::string(token.substr(dot + 1));
    auto canonical = CanonicalAddress(address);
    if (!canonical) return std::nullopt;
    e.address = *canonical;
    return e;
}

// The digits a DNS message's first field begins with (its id; flags such as "+" or "*" follow).
std::string QueryId(std::string_view token) {
    // At most five digits, enough for a 16-bit id: "12345+" gives "12345", and a token not
    // starting with a digit gives "".
    std::size_t n = 0;
    while (n < token.size() && n < 5 && token[n] >= '0' && token[n] <= '9') ++n;
    return std::string(token.substr(0, n));
}

bool IsRecordType(std::string_view token) {
    // "A?", "AAAA?", "TXT?", "Type65?": letters and digits, then the question mark.
    if (token.size() < 2 || token.back() != '?') return false;
    token.remove_suffix(1);
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool IsMethod(std::string_view token) {
    // One to sixteen upper-case ASCII letters, e.g. "GET" or "PROPFIND".
    return !token.empty() && token.size() <= 16 &&
           std::all_of(token.begin(), token.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::string IndicatorLine(std::string_view kind, std::string_view value) {
    std::string line(kind);
    line += '\t';
    line += HexEscaped(value);
    return line;
}

bool IsLocalAddress(std::string_view address) {
    std::string s(address);
    unsigned char b[16];
    if (inet_pton(AF_INET, s.c_str(), b) == 1) {
        // 0/8, 10/8, 127/8, 224 and up, 169.254/16, 172.16/12 and 100.64/10: 172.31 passes (31 &
        // 0xf0 == 16), 172.32 does not; 100.127 passes (127 & 0xc0 == 64), 100.128 does not.
        return b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254) ||
               (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 100 && (b[1] & 0xc0) == 64);
    }
    // Text that parses as neither family counts as local, so it is never reported as an ip.
    if (inet_pton(AF_INET6, s.c_str(), b) != 1) return true;
    static const unsigned char kZero[16] = {};
    if (memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped address is judged by the IPv4 rules through the recursive call.
    if (memcmp(b, kMapped, 12) == 0) {
        char v4[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, b + 12, v4, sizeof v4) == nullptr || IsLocalAddress(v4);
    }
    // ff00::/8, fc00::/7 and fe80::/10.
    return b[0] == 0xff || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

void IndicatorScanner::Feed(std::string_view bytes) {
    while (!bytes.empty()) {
        auto end = std::find_if(bytes.begin(), bytes.end(), IsLineEnd);
        std::size_t n = static_cast<std::size_t>(end - bytes.begin());
        // The room left before kLineKeep; bytes beyond it are dropped and the line marked
        // overlong, while the line end is still found and consumed.
        std::size_t room = kLineKeep - std::min(line_.size(), kLineKeep);
        if (n > room) overlong_ = true;
        line_.append(bytes.substr(0, std::min(n, room)));
        // A piece ending mid-line keeps line_ for the next Feed.
        if (end == bytes.end()) return;
        EndLine();
        bytes.remove_prefix(n + 1);
    }
}

void IndicatorScanner::EndLine() {
    if (!line_.empty()) {
        if (mode_ == Mode::kCapture) CaptureLine(line_);
        if (mode_ == Mode::kProcessMonitor) ProcessMonitorLine(line_);
    }
    line_.clear();
    overlong_ = false;
}

void IndicatorScanner::Add(std::string_view kind, std::string_view value) {
    // Empty values are never reported; the set ignores a pair already held.
    if (!value.empty()) found_.emplace(std::string(kind), std::string(value));
}

void IndicatorScanner::ProcessMonitorLine(std::string_view line) {
    std::size_t want = std::max({operationColumn_, pathColumn_, detailColumn_}) + 1;
    // At least 16 fields so that the header search sees columns past the defaults.
    std::vector<Field> fields = CsvFields(line, overlong_, std::max<std::size_t>(want, 16));
    auto column = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].text == name) return i;
        return std::nullopt;
    };
    // The header line names the columns; an export without one has Process Monitor's default order.
    const bool first = firstLine_;
    firstLine_ = false;
    auto operation = first ? column("Operation") : std::nullopt;
    auto path = first ? column("Path") : std::nullopt;
    if (operation && path) {
        operationColumn_ = *operation;
        pathColumn_ = *path;
        if (auto detail = column("Detail")) detailColumn_ = *detail;
        return;
    }
    // Lines too short for the operation or path column are skipped; a missing Detail only disables
    // after().
    if (fields.size() <= std::max(operationColumn_, pathColumn_)) return;
    const Field& op = fields[operationColumn_];
    const Field& target = fields[pathColumn_];
    const Field* detail = detailColumn_ < fields.size() ? &fields[detailColumn_] : nullptr;
    // The text after the first occurrence of mark, and only from a complete Detail field.
    auto after = [&](std::string_view mark) -> std::optional<std::string_view> {
        if (!detail || !detail->complete) return std::nullopt;
        std::size_t at = detail->text.find(mark);
        if (at == std::string::npos) return std::nullopt;
        return std::string_view(detail->text).substr(at + mark.size());
    };
    if (op.text == "WriteFile") {
        // A path cut by the line limit is not the path written, so it is not reported.
        if (!target.complete) return;
        // The page file and the agent's own batch file are the system's and Sandock's, not the sample's.
        std::string lower = ToLowerAscii(target.text);
        if (lower.find(":\\pagefile.sys") != std::string::npos ||
            lower.find("\\temp\\sandock.bat") != std::string::npos)
            return;
        Add("path", target.text);
    } else if (op.text == "RegSetValue") {
        if (!target.complete) return;
        // "A => B" becomes "A =\x3e B", so the first " => " in the value is the separator added
        // below.
        std::string value = ReplaceAll(target.text, kRegistryDataSeparator, " =\\x3e ");
        // Without "Data: " in Detail the value is the key alone, with no separator.
        if (auto data = after("Data: ")) {
            value += kRegistryDataSeparator;
            value += *data;
        }
        Add("regkey", value);
    } else if (op.text == "Process Create") {
        if (auto command = after("Command line: ")) Add("process", *command);
    }
}

void IndicatorScanner::CaptureLine(std::string_view line) {
    std::vector<std::string_view> tokens = Tokens(line);
    std::size_t k = 0;
    while (k < tokens.size() && tokens[k] != "IP" && tokens[k] != "IP6") ++k;
    // Needs source, ">", destination and one token after it.
    if (k + 3 >= tokens.size() || tokens[k + 2] != ">") return;
    const bool v6 = tokens[k] == "IP6";
    auto source = ParseEndPoint(tokens[k + 1], v6);
    auto destination = ParseEndPoint(tokens[k + 3], v6);
    if (!source || !destination) return;
    for (const EndPoint* e : {&*source, &*destination})
        if (!IsLocalAddress(e->address)) Add("ip", e->address);
    std::size_t rest = k + 4;
    if (rest >= tokens.size()) return;
    const std::string id = QueryId(tokens[rest]);

    // A message from port 53 with an id is read as an answer; every A or AAAA address in it is
    // reported and, when its id was queried, named by that query, a later answer overwriting an
    // earlier one.
    if (source->port == "53" && !id.empty()) {
        // An answer: "ID n/n/n A addr, CNAME name., AAAA addr (len)".
        auto asked = queried_.find(id);
        for (std::size_t i = rest + 1; i + 1 < tokens.size(); ++i) {
            if (tokens[i] != "A" && tokens[i] != "AAAA") continue;
            std::string_view value = tokens[i + 1];
            if (!value.empty() && value.back() == ',') value.remove_suffix(1);
            auto address = CanonicalAddress(value);
            if (!address) continue;
            if (!IsLocalAddress(*address)) Add("ip", *address);
            if (asked != queried_.end()) named_[*address] = asked->second;
        }
        return;
    }
    for (std::size_t i = rest + 1; i + 1 < tokens.size(); ++i) {
        // Only the first record-type token counts; every branch below breaks after it.
        if (!IsRecordType(tokens[i])) continue;
        std::string_view printed = tokens[i + 1];
        if (printed.size() < 2 || printed.back() != '.') break;
        // tcpdump prints the name fully qualified; the trailing dot goes, and case means nothing.
        std::string name = ToLowerAscii(printed.substr(0, printed.size() - 1));
        if (name.ends_with(".arpa")) break;  // a reverse look-up names an address, not a host
        Add("domain", name);
        // Kept so the answer with the same id can name its addresses; a reused id overwrites.
        if (!id.empty()) queried_[id] = name;
        break;
    }
    // A web request as tcpdump shows it: "...: HTTP: GET /path HTTP/1.1".
    for (std::size_t i = rest; i + 3 < tokens.size(); ++i) {
        if (tokens[i] != "HTTP:" || !IsMethod(tokens[i + 1]) || !tokens[i + 3].starts_with("HTTP/")) continue;
        std::string_view target = tokens[i + 2];
        if (target.starts_with("http://") || target.starts_with("https://")) {
            Add("url", target);
        } else if (target.starts_with("/")) {
            auto name = named_.find(destination->address);
            std::string host = name != named_.end() ? name->second
                               : v6                 ? "[" + destination->address + "]"
                                                    : destination->address;
            std::string url = "http://" + host;
            if (destination->port != "80" && destination->port != "http") url += ":" + destination->port;
            url += target;
            Add("url", url);
        }
        break;
    }
}

void IndicatorScanner::Finish(const std::function<void(std::string_view, std::string_view)>& out) {
    // Flushes a last line that has no line end.
    EndLine();
    for (const auto& [kind, value] : found_) out(kind, value);
}

void IndicatorsOfFile(const std::string& path, const std::function<void(std::string_view)>& out) {
    Mode mode = ModeForPath(path);
    if (mode == Mode::kNone) return;
    IndicatorScanner scanner(mode);
    unsigned long long remaining = 0;
    int fd = OpenResultFile(path, &remaining);
    if (fd < 0) return;
    std::vector<char> buffer(256 * 1024);
    // Reads no more than the size at open; EINTR retries, other errors or an early end stop, and
    // what was fed is still reported.
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(buffer.size(), remaining));
        ssize_t got = read(fd, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        remaining -= static_cast<unsigned long long>(got);
        scanner.Feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    close(fd);
    scanner.Finish([&](std::string_view kind, std::string_view value) { out(IndicatorLine(kind, value)); });
}

}  // namespace sandock::velmor
