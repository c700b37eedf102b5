// velmorpsp's indicator mode: what a sample touched, as "KIND<TAB>VALUE" lines. From a capture listing
// the names it looked up (domain), the addresses it talked to outside the sandbox's own network (ip)
// and the web requests tcpdump shows (url); from a Process Monitor export the files written (path), the
// registry values set (regkey) and the command lines of processes it created (process).
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sandock/velmor/velmor.h"

namespace sandock::velmor {

// The separator between a registry value's key and its data in a "regkey" value. A " => " inside the
// key itself is written " =\x3e ", so the first separator always ends the key.
inline constexpr std::string_view kRegistryDataSeparator = " => ";

// One line of the indicator mode: the value masked (control characters, TAB and line feeds included,
// as \xNN), so that it stays on its line and the first TAB ends the kind.
std::string IndicatorLine(std::string_view kind, std::string_view value);

// True for an address of the sandbox's own or no network (private, loopback, link-local, shared,
// multicast, broadcast, unspecified): not an indicator of where a sample went.
bool IsLocalAddress(std::string_view address);

// Collects the indicators of one result file. Feed it the bytes in pieces of any size, then Finish.
// A line is kept up to kLineKeep bytes; a value that does not end within them (only a hostile guest
// writes such lines) is not given, as what would be given is not the value.
class IndicatorScanner {
  public:
    static constexpr std::size_t kLineKeep = 3 * kFieldLimit + 512;

    explicit IndicatorScanner(Mode mode) : mode_(mode) {}
    void Feed(std::string_view bytes);
    // Ends the last line and passes every indicator, sorted by kind and value, to out.
    void Finish(const std::function<void(std::string_view kind, std::string_view value)>& out);

  private:
    void EndLine();
    void CaptureLine(std::string_view line);
    void ProcessMonitorLine(std::string_view line);
    void Add(std::string_view kind, std::string_view value);

    Mode mode_;
    std::string line_;
    bool overlong_ = false;  // line_ holds only the start of the current line
    std::set<std::pair<std::string, std::string>> found_;
    // Process Monitor: the columns, from the export's header line when it has one.
    std::size_t operationColumn_ = 3, pathColumn_ = 4, detailColumn_ = 6;
    bool firstLine_ = true;
    // Capture: the names asked for by query id, and the names the answers gave to addresses, so that a
    // web request to an address reads as the name the sample used.
    std::unordered_map<std::string, std::string> queried_;
    std::unordered_map<std::string, std::string> named_;
};

// The complete indicator run for one result file: mode by name, scan, lines in output order.
void IndicatorsOfFile(const std::string& path, const std::function<void(std::string_view line)>& out);

}  // namespace sandock::velmor
