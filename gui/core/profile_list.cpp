/*
 * Lists the profile files of a directory for the Open and New requesters, and checks typed profile
 * names. BuildProfileList gives one "name|description" line per profile, which the list requester
 * splits into its File and Description columns.
 */
#include "sandock/gui/profile_list.h"

#include <dirent.h>
#include <fnmatch.h>

#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/text.h"

namespace sandock::gui {

// Rejects empty names and any name holding a control character, '/' or '\\', so the name stays a
// single file inside the profile directory.
bool ProfileNameAcceptable(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c < 32 || c == '/' || c == '\\') return false;
    return true;
}

std::string SaveAsProposal(std::string_view profile) {
    std::string name(profile);
    const size_t dot = name.rfind('.');
    // With "lab.pref" the proposal is "Copy of lab".
    if (dot != std::string::npos) name = ReplaceAll(name, name.substr(dot), "");
    return "Copy of " + name;
}

std::string BuildProfileList(const std::string& directory) {
    std::string out;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return out;
    bool first = true;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (fnmatch("*.pref", name.c_str(), 0) != 0) continue;
        if (name.starts_with("lockfilemod_")) continue;
        Profile p;
        std::string description;
        // The directory is joined without a separator, so it must end in '/'. A profile that fails
        // to open is still listed, with an empty description.
        if (p.Open(directory + name)) {
            p.SelectGroup(keys::kGeneralSection);
            description = ReadGuiText(p, keys::kRunDescription);
        }
        if (!first) out += '\n';
        first = false;
        out += ReplaceAll(name, ".pref", "") + "|" + description;
    }
    closedir(dir);
    return out;
}

}  // namespace sandock::gui
