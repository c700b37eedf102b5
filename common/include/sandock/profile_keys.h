// One declaration of every profile key, so the worker, the GUI and the agent read and write keys the
// same way. Programs name a key through its constant in sandock::keys, never through a literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/profile.h"
#include "sandock/version.h"

namespace sandock {

enum class KeyType { Text, Integer, Flag, Path, Directory, Command, Regex, List };

// The programs that read a key (a bit set).
enum KeyReader : uint8_t { kNoReader = 0, kWorkerReads = 1, kGuiReads = 2, kAgentReads = 4 };

struct KeyDecl {
    std::string_view section;  // "version", "general", "cpr", "cpp", "type" (every type section), "status"
    std::string_view key;      // lower case as written by the GUI
    KeyType type;
    bool repeated;                   // occurs any number of times
    std::string_view workerDefault;  // what the worker uses when the key is missing
    std::string_view guiDefault;     // what the GUI shows when the key is missing
    std::string_view agentDefault;   // what the agent uses when the key is missing
    uint8_t readers;                 // KeyReader bits

    bool operator==(const KeyDecl&) const = default;
};

namespace keys {

inline constexpr std::string_view kVersionSection = "version";
inline constexpr std::string_view kGeneralSection = "general";
inline constexpr std::string_view kCprSection = "cpr";
inline constexpr std::string_view kCppSection = "cpp";
inline constexpr std::string_view kTypeSection = "type";  // stands for every "[type-NAME]" section
inline constexpr std::string_view kStatusSection = "status";

// Short names for the table below.
using K = KeyType;
constexpr uint8_t W = kWorkerReads, G = kGuiReads, A = kAgentReads;

// One key a line: section, key, type, repeated, worker default, GUI default, agent default, readers.
// clang-format off
// [version] is written by the GUI for the record and read by nobody.
inline constexpr KeyDecl kVersion                {"version", "version", K::Text, false, "", SANDOCK_VERSION, "", kNoReader};
inline constexpr KeyDecl kBuild                  {"version", "build", K::Integer, false, "0", SANDOCK_GUI_BUILD, "", kNoReader};

// [general]
inline constexpr KeyDecl kSampleName             {"general", "samplename", K::Text, false, "abcd", "abcd", "abcd", W | G | A};
inline constexpr KeyDecl kFtpPath                {"general", "ftp_path", K::Directory, false, "", "", "", W | G};
inline constexpr KeyDecl kResultsDirectory       {"general", "results_directory", K::Directory, false, "", "", "", W | G};
inline constexpr KeyDecl kUseTimestampSubfolders {"general", "use_timestamp_subfolders", K::Flag, false, "1", "1", "", W | G};
inline constexpr KeyDecl kVmId                   {"general", "vmid", K::Text, false, "", "", "", W | G};
inline constexpr KeyDecl kSampleSource           {"general", "samplesource", K::Path, false, "", "", "", W | G};
inline constexpr KeyDecl kSampleSourcePersistence{"general", "samplesource_persistence", K::Flag, false, "0", "0", "", W | G};
inline constexpr KeyDecl kSampleSourceOverride   {"general", "samplesource_override", K::Flag, false, "0", "0", "", W | G};
inline constexpr KeyDecl kSampleSourceAutoreset  {"general", "samplesource_autoreset", K::Flag, false, "0", "0", "", W | G};
inline constexpr KeyDecl kRunDescription         {"general", "rundescription", K::Text, false, "", "", "", W | G};
inline constexpr KeyDecl kTimeoutStartVm         {"general", "timeout_startvm", K::Integer, false, "0", "60", "", W | G};
inline constexpr KeyDecl kTimeoutStopVm          {"general", "timeout_stopvm", K::Integer, false, "0", "60", "", W | G};
inline constexpr KeyDecl kTimeoutRevertVm        {"general", "timeout_revertvm", K::Integer, false, "0", "60", "", W | G};
inline constexpr KeyDecl kCommandStartVm         {"general", "command_startvm", K::Command, false, "", "VBoxManage startvm %vmid%", "", W | G};
inline constexpr KeyDecl kCommandStopVm          {"general", "command_stopvm", K::Command, false, "", "VBoxManage controlvm %vmid% poweroff", "", W | G};
inline constexpr KeyDecl kCommandRevertVm        {"general", "command_revertvm", K::Command, false, "", "VBoxManage snapshot %vmid% discardcurrent -state", "", W | G};
inline constexpr KeyDecl kKillAll1a              {"general", "killall1a", K::Flag, false, "1", "1", "", W | G};
inline constexpr KeyDecl kKillAll1b              {"general", "killall1b", K::Flag, false, "1", "1", "", W | G};
inline constexpr KeyDecl kKillAll1c              {"general", "killall1c", K::Flag, false, "1", "1", "", W | G};
inline constexpr KeyDecl kKillAll2a              {"general", "killall2a", K::Flag, false, "1", "1", "", W | G};
inline constexpr KeyDecl kKillAll2b              {"general", "killall2b", K::Flag, false, "1", "1", "", W | G};
inline constexpr KeyDecl kKillAll2c              {"general", "killall2c", K::Flag, false, "1", "1", "", W | G};
// The worker's instance port (one worker per port; 12345 is the port of a profile without the key) and the
// shared sample queue ("" = walk the sample source; "sqlite:PATH"). The GUI has no control for them and
// keeps what the file holds.
inline constexpr KeyDecl kInstancePort           {"general", "instance_port", K::Integer, false, "12345", "12345", "", W | G};
inline constexpr KeyDecl kSampleQueue            {"general", "samplequeue", K::Text, false, "", "", "", W | G};

// [cpr]: the Researcher actions.
inline constexpr KeyDecl kCprBefore              {"cpr", "execute.before", K::Command, true, "", "", "", W | G};
inline constexpr KeyDecl kCprWhileEvery          {"cpr", "execute.while.every", K::Integer, false, "0", "0", "", W | G};
inline constexpr KeyDecl kCprWhile               {"cpr", "execute.while", K::Command, true, "", "", "", W | G};
inline constexpr KeyDecl kCprAfter               {"cpr", "execute.after", K::Command, true, "", "", "", W | G};
inline constexpr KeyDecl kCprAfterZipping        {"cpr", "execute.after.after_zipping", K::Flag, false, "0", "0", "", W | G};

// [cpp]: the Proband actions.
inline constexpr KeyDecl kCppTool                {"cpp", "define.tool", K::List, true, "", "", "", G | A};
inline constexpr KeyDecl kCppResult              {"cpp", "define.result", K::List, true, "", "", "", W | G | A};
inline constexpr KeyDecl kCppBefore              {"cpp", "execute.before", K::Command, true, "", "", "", G | A};
inline constexpr KeyDecl kCppAfter               {"cpp", "execute.after", K::Command, true, "", "", "", G | A};

// Every sample-type section.
inline constexpr KeyDecl kTypeActive             {"type", "active", K::Flag, false, "0", "0", "0", W | G | A};
inline constexpr KeyDecl kTypeDescription        {"type", "description", K::Text, false, "", "", "", G | A};
inline constexpr KeyDecl kTypeOverrideSuffix     {"type", "override_suffix", K::Text, false, "", "", "", W | G};
inline constexpr KeyDecl kTypeRegexEqu           {"type", "regex_equ", K::Regex, false, "", "", "", W | G | A};
inline constexpr KeyDecl kTypeRegexNot           {"type", "regex_not", K::Regex, false, "", "", "", W | G | A};
inline constexpr KeyDecl kTypeFileTool           {"type", "file_tool", K::Text, false, "", "", "", W | G | A};
inline constexpr KeyDecl kTypeTimeoutResult      {"type", "timeout_result", K::Integer, false, "0", "0", "0", W | G | A};
inline constexpr KeyDecl kTypeTimeoutSample      {"type", "timeout_sample", K::Integer, false, "0", "0", "0", G | A};
inline constexpr KeyDecl kTypeTimeoutSamplePlus  {"type", "timeout_sample_plus", K::Integer, false, "0", "0", "0", G | A};
inline constexpr KeyDecl kTypeSuffix             {"type", "suffix", K::List, true, "", "", "", W | G | A};
inline constexpr KeyDecl kTypeScript             {"type", "script", K::Command, true, "", "", "", G | A};

// [status]: the run's state, written by WriteStatus. The GUI takes a missing progressmax as 1.
inline constexpr KeyDecl kStatusLast             {"status", "last", K::Path, false, "", "", "", W};
inline constexpr KeyDecl kStatusQuit             {"status", "quit", K::Integer, false, "0", "0", "", W};
inline constexpr KeyDecl kStatusSuffix           {"status", "suffix", K::Text, false, "", "", "exe", A};
inline constexpr KeyDecl kStatusType             {"status", "type", K::Text, false, "", "", "", A};
inline constexpr KeyDecl kStatusProgressMax      {"status", "progressmax", K::Integer, false, "0", "1", "", G};
inline constexpr KeyDecl kStatusProgressAct      {"status", "progressact", K::Integer, false, "0", "0", "", W | G};
inline constexpr KeyDecl kStatusStartTime        {"status", "starttime", K::Integer, false, "0", "0", "", W};
inline constexpr KeyDecl kStatusActual           {"status", "actual", K::Path, false, "", "", "", G};
// Written by nobody: the machine number the agent puts into result names.
inline constexpr KeyDecl kStatusVmNo             {"status", "vmno", K::Text, false, "", "", "00", A};
// clang-format on

}  // namespace keys

// Every key, in the order in which the GUI writes them.
const std::vector<KeyDecl>& ProfileKeys();
// nullptr when unknown; any "type-NAME" section finds the sample-type keys.
const KeyDecl* FindKeyDecl(std::string_view section, std::string_view key);

// Reads a key with the worker's / GUI's / agent's default from the selected group of a profile.
std::string ReadWorkerText(const Profile& p, const KeyDecl& key);
int64_t ReadWorkerNumber(const Profile& p, const KeyDecl& key);
std::string ReadGuiText(const Profile& p, const KeyDecl& key);
int64_t ReadGuiNumber(const Profile& p, const KeyDecl& key);
std::string ReadAgentText(const Profile& p, const KeyDecl& key);
int64_t ReadAgentNumber(const Profile& p, const KeyDecl& key);
// Whether a key line's name is this key, letter case ignored (how the repeated keys are matched).
bool IsKey(std::string_view name, const KeyDecl& key);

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
