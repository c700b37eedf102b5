/*
 * Keeps one static list of the declared profile keys and answers lookups and default-aware reads
 * against it. FindKeyDecl maps any sample-type section onto the shared type section before a
 * case-insensitive search, so all type groups share one set of declarations. The Read helpers take
 * the worker, GUI or agent default from a declaration and pass it to the profile as the fallback,
 * parsed by ParseProfileNumber for numbers. ReadSampleTypeSections first collects the matching
 * groups and then selects each in turn to read its fields, so afterwards the profile's selected
 * group is the last type section, when there is one.
 */
#include "sandock/profile_keys.h"

namespace sandock {

// Built once on first call and returned by reference, so the pointers that FindKeyDecl hands out
// stay valid for the rest of the program.
const std::vector<KeyDecl>& ProfileKeys() {
    using namespace keys;
    // clang-format off
    static const std::vector<KeyDecl> kKeys = {
        kVersion, kBuild,

        kSampleName, kFtpPath, kResultsDirectory, kUseTimestampSubfolders, kVmId, kSampleSource,
        kSampleSourcePersistence, kSampleSourceOverride, kSampleSourceAutoreset, kRunDescription,
        kTimeoutStartVm, kTimeoutStopVm, kTimeoutRevertVm, kCommandStartVm, kCommandStopVm, kCommandRevertVm,
        kKillAll1a, kKillAll1b, kKillAll1c, kKillAll2a, kKillAll2b, kKillAll2c,
        kInstancePort, kSampleQueue,

        kCprBefore, kCprWhileEvery, kCprWhile, kCprAfter, kCprAfterZipping,

        kCppTool, kCppResult, kCppBefore, kCppAfter,

        kTypeActive, kTypeDescription, kTypeOverrideSuffix, kTypeRegexEqu, kTypeRegexNot, kTypeFileTool,
        kTypeTimeoutResult, kTypeTimeoutSample, kTypeTimeoutSamplePlus, kTypeSuffix, kTypeScript,

        kStatusLast, kStatusQuit, kStatusSuffix, kStatusType, kStatusProgressMax, kStatusProgressAct,
        kStatusStartTime, kStatusActual, kStatusVmNo,
    };
    // clang-format on
    return kKeys;
}

// Searches the whole list in order and returns the first declaration whose section and key both
// match ignoring case, or null when none does.
const KeyDecl* FindKeyDecl(std::string_view section, std::string_view key) {
    std::string typeName;
    // typeName is only filled as SampleTypeName's output and is not used further.
    if (SampleTypeName(section, typeName)) section = keys::kTypeSection;
    for (const KeyDecl& d : ProfileKeys())
        if (EqualsIgnoreCase(d.section, section) && EqualsIgnoreCase(d.key, key)) return &d;
    return nullptr;
}

// Each helper reads the declaration's key name in the profile's currently selected group; the
// section in the declaration is not checked.
std::string ReadWorkerText(const Profile& p, const KeyDecl& key) {
    return p.ReadText(key.key, key.workerDefault);
}
int64_t ReadWorkerNumber(const Profile& p, const KeyDecl& key) {
    return p.ReadNumber(key.key, ParseProfileNumber(key.workerDefault));
}
std::string ReadGuiText(const Profile& p, const KeyDecl& key) {
    return p.ReadText(key.key, key.guiDefault);
}
int64_t ReadGuiNumber(const Profile& p, const KeyDecl& key) {
    return p.ReadNumber(key.key, ParseProfileNumber(key.guiDefault));
}
std::string ReadAgentText(const Profile& p, const KeyDecl& key) {
    return p.ReadText(key.key, key.agentDefault);
}
int64_t ReadAgentNumber(const Profile& p, const KeyDecl& key) {
    return p.ReadNumber(key.key, ParseProfileNumber(key.agentDefault));
}
// Compares only the key name, ignoring case, never the section.
bool IsKey(std::string_view name, const KeyDecl& key) {
    return EqualsIgnoreCase(name, key.key);
}

std::vector<SampleTypeSection> ReadSampleTypeSections(Profile& profile) {
    std::vector<SampleTypeSection> types;
    // Groups are gathered in this first pass and read only in the second, so SelectGroup is never
    // called while Groups() is being walked.
    for (const std::string& group : profile.Groups()) {
        SampleTypeSection t;
        // Groups that SampleTypeName rejects are skipped; for the others, t.name receives the type
        // name it extracts.
        if (!SampleTypeName(group, t.name)) continue;
        t.section = group;
        types.push_back(std::move(t));
    }
    for (SampleTypeSection& t : types) {
        profile.SelectGroup(t.section);
        t.active = ReadWorkerNumber(profile, keys::kTypeActive);
        t.description = ReadWorkerText(profile, keys::kTypeDescription);
        t.overrideSuffix = ReadWorkerText(profile, keys::kTypeOverrideSuffix);
        t.regexEqu = ReadWorkerText(profile, keys::kTypeRegexEqu);
        t.regexNot = ReadWorkerText(profile, keys::kTypeRegexNot);
        t.fileTool = ReadWorkerText(profile, keys::kTypeFileTool);
        t.timeoutResult = ReadWorkerNumber(profile, keys::kTypeTimeoutResult);
        t.timeoutSample = ReadWorkerNumber(profile, keys::kTypeTimeoutSample);
        t.timeoutSamplePlus = ReadWorkerNumber(profile, keys::kTypeTimeoutSamplePlus);
        // Suffix and script keys may repeat in one group, so every occurrence is decoded with
        // DecodeEqu and appended in file order, unlike the single-valued keys above.
        for (const ProfileKey& key : profile.Keys()) {
            if (IsKey(key.name, keys::kTypeSuffix)) t.suffixes.push_back(DecodeEqu(key.value));
            if (IsKey(key.name, keys::kTypeScript)) t.scripts.push_back(DecodeEqu(key.value));
        }
    }
    return types;
}

}  // namespace sandock
