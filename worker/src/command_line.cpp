/*
 * Builds the worker's usage banner and checks its command-line arguments. A profile argument is
 * accepted only as a bare file name that exists as a regular file in the profile directory; any
 * other value gets a message that names the likely mistake. A second argument counts as "force" if
 * it contains that word in any case.
 */
#include "sandock/worker/command_line.h"

#include "sandock/fs.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

std::string UsageText() {
    const std::string stars(103, '*');
    std::string note = "* For GUI- and configuration-needs please start sandock-gui.";
    note.resize(102, ' ');
    note += '*';
    std::string text;
    for (const std::string& line :
         {std::string(), std::string("sandock-cpr"), std::string(11, '='), std::string(),
          "Version: " + std::string(kVersion) + " (Build " + std::to_string(kBuild) + ")", std::string(),
          stars,
          std::string("* sandock-cpr isn't the GUI-client anymore. It is now the "
                      "commandline-worker for the analysis itself. *"),
          note, stars, std::string(), std::string("Usage: sandock-cpr _profile_ [force]"), std::string()}) {
        text += line;
        text += '\n';
    }
    return text;
}

std::string ProfileArgumentProblem(const std::string& profile, const std::string& profileDirectory) {
    // An empty result means no problem. A name without a slash that exists as a regular file under
    // the profile directory is the only accepted case. Every other case gets a message chosen by
    // its shape: a path, an option-like word, or an unknown name.
    if (profile.find('/') == std::string::npos && RegularFileExists(profileDirectory + profile)) return "";
    if (profile.find('/') != std::string::npos)
        return "the profile is a file name inside " + profileDirectory + ", not a path: \"" + profile +
               "\" (copy the profile there and give its name, e.g. sandock-cpr myrun.pref)";
    if (profile.front() == '-')
        return "unknown option \"" + profile + "\" (usage: sandock-cpr _profile_ [force]; -h for help)";
    return "no profile \"" + profile + "\" in " + profileDirectory + " (sandock-gui saves profiles there)";
}

bool IsForceArgument(std::string_view arg) {
    // The argument counts when deleting every case-insensitive "force" changes it. For example,
    // "FORCE" becomes "", "--force" becomes "--" and "forced" becomes "d", so all three count;
    // "run" is unchanged and does not.
    return ReplaceAllIgnoreCase(arg, "force", "") != arg;
}

}  // namespace sandock::worker
