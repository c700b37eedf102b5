// The built-in default profile: written byte for byte when a profile is opened that does not exist.
#pragma once

#include <string_view>

namespace sandock {

extern const std::string_view kDefaultProfile;
inline constexpr int kDefaultProfileLines = 152;

}  // namespace sandock
