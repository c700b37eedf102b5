/*
 * Loads the profile's sample types and decides which of them fit a given sample. Each loaded type
 * keeps two compiled patterns, and a flag records whether both compiled. TypeSample runs each
 * type's identification tool on the sample, at most once per tool name. It turns the tool's output
 * line into a description, then keeps the active types whose suffix list and patterns accept the
 * sample.
 */
#include "sandock/worker/sample_types.h"

#include "sandock/worker/util.h"

namespace sandock::worker {

std::vector<SampleType> LoadSampleTypes(Profile& profile) {
    std::vector<SampleType> types;
    for (SampleTypeSection& section : ReadSampleTypeSections(profile)) {
        SampleType t;
        // Assigning through the base reference moves every section field into the SampleType; the
        // pattern members set below are filled in afterwards.
        static_cast<SampleTypeSection&>(t) = std::move(section);
        t.equ = std::make_shared<Pattern>();
        t.notExpr = std::make_shared<Pattern>();
        // The && skips compiling notExpr when equ fails; with regexOk false, ExpressionsAccept
        // rejects the type for every sample.
        t.regexOk = t.equ->Compile(t.regexEqu) && t.notExpr->Compile(t.regexNot);
        types.push_back(std::move(t));
    }
    return types;
}

// A list with no non-blank entry accepts any extension; otherwise only an exact, case-sensitive
// match does. With suffixes {"exe", " "}, "exe" gives true and "dll" gives false.
bool SuffixAccepted(const SampleType& type, const std::string& extension) {
    bool accepted = true;
    for (const std::string& entry : type.suffixes) {
        if (TrimBlanks(entry).empty()) continue;
        accepted = false;
        if (extension == entry) return true;
    }
    return accepted;
}

std::string DescriptionFromToolLine(const std::string& tool, const std::string& line,
                                    const std::string& samplePath) {
    if (tool != "file") return line;
    // file writes "path: description". A sample name may itself contain ":", so a line that starts
    // with the path is cut after it; the description then runs to the next ":".
    size_t start;
    // Example: with path "/s/a:b" and line "/s/a:b: PE32 executable", start is 7 and no later
    // colon follows. The part " PE32 executable" loses its first character and becomes "PE32
    // executable".
    if (!samplePath.empty() && line.size() > samplePath.size() &&
        line.compare(0, samplePath.size(), samplePath) == 0 && line[samplePath.size()] == ':') {
        start = samplePath.size() + 1;
    } else {
        size_t first = line.find(':');
        // A line without any colon yields an empty description, which only a pattern matching
        // empty text can accept.
        if (first == std::string::npos) return "";
        start = first + 1;
    }
    size_t second = line.find(':', start);
    std::string part = line.substr(start, second == std::string::npos ? std::string::npos : second - start);
    if (!part.empty()) part.erase(0, 1);  // the blank after the colon
    return part;
}

bool ExpressionsAccept(const SampleType& type, const std::string& description) {
    if (!type.regexOk) return false;
    bool equ = type.equ->Search(description);
    // A blank exclusion pattern never rejects anything, even though it compiled.
    bool notHit = !TrimBlanks(type.regexNot).empty() && type.notExpr->Search(description);
    return equ && !notHit;
}

Typing TypeSample(const std::vector<SampleType>& types, const std::string& path, const std::string& extension,
                  const ToolRunner& runTool) {
    Typing result;
    // Caches the output line per tool, so a tool several types share runs once and a failure is
    // recorded once.
    std::map<std::string, std::string> lines;  // tool -> first output line
    for (const SampleType& type : types) {
        if (!type.active) continue;
        std::string tool = type.fileTool.empty() ? "file" : type.fileTool;
        auto it = lines.find(tool);
        if (it == lines.end()) {
            std::string line;
            if (!runTool(tool, path, line)) {
                result.toolFailures.push_back(tool);
                line.clear();
            }
            it = lines.emplace(tool, line).first;
        }
        // The description is set for every active type before its filters run, so the result holds
        // the description from the last active type, matched or not.
        result.description = DescriptionFromToolLine(tool, it->second, path);
        if (!SuffixAccepted(type, extension)) continue;
        if (!ExpressionsAccept(type, result.description)) continue;
        result.candidates.push_back(&type);
    }
    return result;
}

}  // namespace sandock::worker
