// libFuzzer target for velmorpsp's analyzer and its indicator scanner, differential: the same bytes fed
// whole and fed in tiny pieces of changing sizes must give identical findings and indicators, no
// finding may exceed what the field limits allow, and every indicator line is one kind, one TAB and a
// value without control characters.
//
// The first input byte chooses the mode (bit 0: capture listing, else process-monitor export) and the
// pattern of piece sizes (the other bits); the rest is the file's content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/velmor/indicators.h"
#include "sandock/velmor/velmor.h"

namespace {

namespace velmor = sandock::velmor;

// Longest possible line: a prefix, a key and a path or remainder, each cut and marked, and quotes.
constexpr std::size_t kLongestFinding = 2 * (velmor::kFieldLimit + velmor::kCutMark.size()) + 128;

std::vector<std::string> Whole(velmor::Mode mode, std::string_view bytes) {
    velmor::Analyzer analyzer(mode, velmor::BadTldList(""));
    analyzer.Feed(bytes);
    return analyzer.Finish();
}

std::vector<std::string> InPieces(velmor::Mode mode, std::string_view bytes, unsigned pattern) {
    velmor::Analyzer analyzer(mode, velmor::BadTldList(""));
    std::size_t step = 0;
    while (!bytes.empty()) {
        // Sizes 1 to 8, in a sequence the pattern picks.
        std::size_t size = 1 + ((pattern >> (step % 7)) + step) % 8;
        ++step;
        size = size < bytes.size() ? size : bytes.size();
        analyzer.Feed(bytes.substr(0, size));
        bytes.remove_prefix(size);
    }
    return analyzer.Finish();
}

std::vector<std::string> Indicators(velmor::Mode mode, std::string_view bytes, std::size_t piece) {
    velmor::IndicatorScanner scanner(mode);
    for (std::size_t at = 0; at < bytes.size(); at += piece) scanner.Feed(bytes.substr(at, piece));
    std::vector<std::string> lines;
    scanner.Finish([&](std::string_view kind, std::string_view value) {
        lines.push_back(velmor::IndicatorLine(kind, value));
    });
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    unsigned control = data[0];
    velmor::Mode mode = (control & 1) != 0 ? velmor::Mode::kCapture : velmor::Mode::kProcessMonitor;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> whole = Whole(mode, bytes);
    if (InPieces(mode, bytes, control >> 1) != whole) abort();
    for (const auto& line : whole) {
        if (line.size() > kLongestFinding) abort();
    }
    std::vector<std::string> indicators = Indicators(mode, bytes, bytes.size() + 1);
    if (Indicators(mode, bytes, 1 + (control >> 1) % 8) != indicators) abort();
    for (const auto& line : indicators) {
        std::size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos) abort();
        for (char c : line.substr(tab + 1))
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) abort();
    }
    return 0;
}
