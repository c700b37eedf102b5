// Sample-types and the typing of a sample: file tool description, suffix test, regular expressions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sandock/pattern.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"

namespace sandock::worker {

struct SampleType : SampleTypeSection {
    // Compiled once per pass; a type whose expressions do not compile refuses every sample.
    std::shared_ptr<Pattern> equ, notExpr;
    bool regexOk = false;
};

// Every "[type-NAME]" section in file order. Sections of the same name read the first one's values.
std::vector<SampleType> LoadSampleTypes(Profile& profile);

// The suffix test: a type without non-blank suffix entries takes every extension; otherwise the
// extension must equal one entry exactly (letter case counts).
bool SuffixAccepted(const SampleType& type, const std::string& extension);

// The description a tool's first output line gives. For the tool "file" it is the text after the
// "path: " prefix up to the next ":", else the whole line.
std::string DescriptionFromToolLine(const std::string& tool, const std::string& line,
                                    const std::string& samplePath);

// Whether the type's expressions accept the description (regexOk must be true).
bool ExpressionsAccept(const SampleType& type, const std::string& description);

// Runs a tool with the sample path as its one argument and returns the first line of its output;
// false when the tool could not be started.
using ToolRunner = std::function<bool(const std::string& tool, const std::string& path, std::string& line)>;

struct Typing {
    std::vector<const SampleType*> candidates;
    std::string description;                // of the last active type ("" when no type is active)
    std::vector<std::string> toolFailures;  // tools that could not be started
};

// Types one sample. A tool is run once per sample; the other active types with the same tool reuse
// its line.
Typing TypeSample(const std::vector<SampleType>& types, const std::string& path, const std::string& extension,
                  const ToolRunner& runTool);

}  // namespace sandock::worker
