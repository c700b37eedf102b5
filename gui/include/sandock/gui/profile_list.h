// Profile names: what the user may type, the "Save as" proposal and the list of the profile directory.
#pragma once

#include <string>
#include <string_view>

namespace sandock::gui {

// A profile name typed by the user (without extension): not empty, no control characters, no "/" or "\".
bool ProfileNameAcceptable(std::string_view name);
// "Copy of " + the profile name with every "." + its extension removed.
std::string SaveAsProposal(std::string_view profile);
// One line per "*.pref" entry of the directory (lock directories left out): name without ".pref", "|",
// its rundescription. Lines separated by line feeds, in directory order.
std::string BuildProfileList(const std::string& directory);

}  // namespace sandock::gui
