// One declaration of every profile key, so the worker, the GUI and the agent read keys the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/profile.h"

namespace sandock {

enum class KeyType { Text, Integer, Flag, Path, Directory, Command, Regex, List };

struct KeyDecl {
    std::string_view section;  // "version", "general", "cpr", "cpp", "type" (every type section), "status"
    std::string_view key;      // lower case as written by the GUI
    KeyType type;
    bool repeated;                   // occurs any number of times
    std::string_view workerDefault;  // what the worker uses when the key is missing
    std::string_view guiDefault;     // what the GUI shows when the key is missing
};

// In the order in which the GUI writes the keys.
const std::vector<KeyDecl>& ProfileKeys();
// nullptr when unknown.
const KeyDecl* FindKeyDecl(std::string_view section, std::string_view key);

// Reads a key with its worker default / GUI default from the selected group of a profile.
std::string ReadWorkerText(const Profile& p, std::string_view section, std::string_view key);
int64_t ReadWorkerNumber(const Profile& p, std::string_view section, std::string_view key);
std::string ReadGuiText(const Profile& p, std::string_view section, std::string_view key);
int64_t ReadGuiNumber(const Profile& p, std::string_view section, std::string_view key);

// One sample-type section as every program reads it: values with the worker defaults of the table,
// suffix and script lines in file order through DecodeEqu.
struct SampleTypeSection {
    std::string section;  // as written: "type-exe"
    std::string name;     // the text after "type-"
    int64_t active = 0;
    std::string description, overrideSuffix, regexEqu, regexNot, fileTool;
    int64_t timeoutResult = 0, timeoutSample = 0, timeoutSamplePlus = 0;
    std::vector<std::string> suffixes, scripts;

    bool operator==(const SampleTypeSection&) const = default;
};

// Every "[type-NAME]" section in file order; a section name written twice reads the first one's values
// (selecting a group finds its first header). Leaves the last section selected.
std::vector<SampleTypeSection> ReadSampleTypeSections(Profile& profile);

}  // namespace sandock
