#include "results.h"

#include <sys/stat.h>

#include "sandock/timefmt.h"
#include "util.h"

namespace sandock::worker {

ResearcherScripts LoadScripts(Profile& profile) {
    ResearcherScripts s;
    profile.SelectGroup("cpr");
    for (const ProfileKey& key : profile.Keys()) {
        std::string line = DecodeEqu(key.value) + "\n";
        if (EqualsIgnoreCase(key.name, "execute.before")) s.before += line;
        if (EqualsIgnoreCase(key.name, "execute.while")) s.during += line;
        if (EqualsIgnoreCase(key.name, "execute.after")) s.after += line;
    }
    s.whileEvery = profile.ReadNumber("execute.while.every", 0);
    s.afterZipping = profile.ReadNumber("execute.after.after_zipping", 0) != 0;
    return s;
}

bool ScriptEmpty(const std::string& script) {
    for (char c : script) {
        if (c != ' ') return false;
    }
    return true;
}

std::string ReplaceTokens(const std::string& script, const ScriptTokens& tokens) {
    std::string s = ReplaceAllIgnoreCase(script, "%md5%", tokens.md5);
    s = ReplaceAllIgnoreCase(s, "%sample%", tokens.resultPrefix);
    s = ReplaceAllIgnoreCase(s, "%samplesource%", tokens.sampleSource);
    return ReplaceAllIgnoreCase(s, "%results%", tokens.resultsDirectory);
}

std::vector<std::string> LoadBracketedResults(Profile& profile) {
    std::vector<std::string> names;
    profile.SelectGroup("cpp");
    for (const ProfileKey& key : profile.Keys()) {
        if (key.name != "define.result") continue;
        // The agent decodes every [cpp] value before naming its uploads; decoding here keeps both
        // sides on the same names.
        std::string value = DecodeEqu(key.value);
        if (value.size() < 2 || value.front() != '[' || value.back() != ']') continue;
        names.push_back(ReplaceAll(ReplaceAll(value, "[", ""), "]", ""));
    }
    return names;
}

std::vector<std::string> ZipList(const std::vector<std::string>& bracketed,
                                 const std::string& analysisExtension) {
    std::vector<std::string> list = bracketed;
    list.push_back("sample" + Dotted(analysisExtension));
    return list;
}

std::string ResultPrefix(const std::string& md5, const std::string& typeName) {
    return md5 + "++00+" + typeName;
}

std::string ResultFolder(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime) {
    if (!timestampSubfolders) return resultsDirectory;
    return resultsDirectory + FormatTime("%yyyy/%mm/%dd/%hh%ii%ss/", starttime);
}

std::string AnalysisFile(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime) {
    return ResultFolder(resultsDirectory, timestampSubfolders, starttime) + "_analysis_.txt";
}

std::string QuarantineFolder(const std::string& resultsDirectory) {
    return resultsDirectory + "quarantine/";
}

bool PrepareResultTree(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime,
                       const std::string& profileName, const std::string& runDescription,
                       std::string* error) {
    ::mkdir((resultsDirectory + "ready").c_str(), 0755);
    if (timestampSubfolders) {
        for (const char* mask : {"%yyyy", "%yyyy/%mm", "%yyyy/%mm/%dd", "%yyyy/%mm/%dd/%hh%ii%ss"}) {
            ::mkdir((resultsDirectory + FormatTime(mask, starttime)).c_str(), 0755);
        }
    }
    return WriteTextFile(AnalysisFile(resultsDirectory, timestampSubfolders, starttime),
                         "configuration = " + profileName + "\nrundescription = " + runDescription + "\n",
                         error);
}

}  // namespace sandock::worker
