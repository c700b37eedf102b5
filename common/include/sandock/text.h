// Small text helpers every program of the system uses (portable: the agent links them too).
#pragma once

#include <string>
#include <string_view>

namespace sandock {

// ASCII letters only; other bytes stay as they are.
std::string ToLowerAscii(std::string_view text);
// Every occurrence of from, left to right; replaced text is not searched again. An empty from changes
// nothing.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
// The same, comparing without regard to ASCII letter case.
std::string ReplaceAllIgnoreCase(std::string_view text, std::string_view from, std::string_view to);

}  // namespace sandock
