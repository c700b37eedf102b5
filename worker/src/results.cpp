/*
 * Reads the Researcher scripts and bracketed result names out of the profile, builds the list of
 * entries to zip, and turns a start time into result folder paths. ResultFolder is the base that
 * AnalysisFile and ClaimTimestampFolder build on. ClaimTimestampFolder reserves a fresh per-second
 * folder, moving the start time forward if it must. PrepareResultTree then makes the tree and
 * writes the analysis file's header lines.
 */
#include "sandock/worker/results.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sandock/exchange.h"
#include "sandock/profile_keys.h"
#include "sandock/timefmt.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

ResearcherScripts LoadScripts(Profile& profile) {
    ResearcherScripts s;
    // SelectGroup must come first, because Keys() lists the selected group; each matching key adds
    // its decoded value as one line, so repeated keys build a multi-line script in listing order.
    profile.SelectGroup(keys::kCprSection);
    for (const ProfileKey& key : profile.Keys()) {
        std::string line = DecodeEqu(key.value) + "\n";
        if (IsKey(key.name, keys::kCprBefore)) s.before += line;
        if (IsKey(key.name, keys::kCprWhile)) s.during += line;
        if (IsKey(key.name, keys::kCprAfter)) s.after += line;
    }
    s.whileEvery = ReadWorkerNumber(profile, keys::kCprWhileEvery);
    // Any nonzero number turns zipping-before-the-after-script on.
    s.afterZipping = ReadWorkerNumber(profile, keys::kCprAfterZipping) != 0;
    return s;
}

// Only spaces count as blank: a script that LoadScripts built from one empty value is "\n" and is
// not empty here.
bool ScriptEmpty(const std::string& script) {
    for (char c : script) {
        if (c != ' ') return false;
    }
    return true;
}

std::vector<std::string> LoadBracketedResults(Profile& profile) {
    std::vector<std::string> names;
    profile.SelectGroup(keys::kCppSection);
    for (const ProfileKey& key : profile.Keys()) {
        // Only the lower-case spelling, as the GUI writes it, names a result here.
        if (key.name != keys::kCppResult.key) continue;
        // The agent decodes every [cpp] value before naming its uploads; decoding here keeps both
        // sides on the same names.
        std::string value = DecodeEqu(key.value);
        // "[report.txt]" yields "report.txt"; "[]" passes this check and yields an empty name.
        if (value.size() < 2 || value.front() != '[' || value.back() != ']') continue;
        names.push_back(ReplaceAll(ReplaceAll(value, "[", ""), "]", ""));
    }
    return names;
}

std::vector<std::string> ZipList(const std::vector<std::string>& bracketed,
                                 const std::string& analysisExtension) {
    std::vector<std::string> list = bracketed;
    // The sample copy's entry always comes after the bracketed names.
    list.push_back(std::string(exchange::kSampleCopy) + Dotted(analysisExtension));
    return list;
}

// Plain concatenation, so resultsDirectory must end in '/': "/res/" becomes
// "/res/<yyyy>/<mm>/<dd>/<hhiiss>/".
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

// Parent levels are made with their errors ignored, and only the leaf's mkdir decides. Success
// claims it, EEXIST moves *starttime one second on, and any other error stops. After all tries
// fail, *starttime stands 3600 seconds past where it began.
bool ClaimTimestampFolder(const std::string& resultsDirectory, int64_t* starttime, std::string* error) {
    // An hour of taken seconds means something else is wrong; the caller then files into what exists.
    for (int tries = 0; tries < 3600; ++tries, ++*starttime) {
        for (const char* mask : {"%yyyy", "%yyyy/%mm", "%yyyy/%mm/%dd"}) {
            ::mkdir((resultsDirectory + FormatTime(mask, *starttime)).c_str(), 0755);
        }
        const std::string folder = ResultFolder(resultsDirectory, true, *starttime);
        if (::mkdir(folder.c_str(), 0755) == 0) return true;
        if (errno != EEXIST) {
            *error = std::string(std::strerror(errno)) + ": " + folder;
            return false;
        }
    }
    *error =
        "every timestamp folder of an hour is taken: " + ResultFolder(resultsDirectory, true, *starttime);
    return false;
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
