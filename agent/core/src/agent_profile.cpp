// Reading the profile copy "sandock.pref" the worker sends: the agent's keys, the selected sample type,
// the before- and after-actions and the result files.
#include <algorithm>
#include <cctype>

#include "sandock/agent/agent.h"
#include "sandock/exchange.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/text.h"

namespace sandock::agent {

// Builds the result in several passes over one Profile object. SelectGroup changes which group the
// later Keys and Read calls see, so each pass selects its own group first.
AgentProfile ParseAgentProfile(std::string_view text, const std::string& workDir) {
    AgentProfile out;
    Profile prof;
    prof.OpenText(text);

    // "{DIR}" is replaced (letter case ignored) before DecodeEqu runs, so a "{DIR}" that only
    // appears after decoding stays as it is.
    auto prepare = [&](const std::string& value) {
        return DecodeEqu(ReplaceAllIgnoreCase(value, "{DIR}", workDir));
    };
    // [cpp] keys are commands of two words, "define.tool" and so on, matched word by word (letter case
    // ignored) so that an unknown one can be named in a warning.
    if (prof.SelectGroup(keys::kCppSection)) {
        for (const ProfileKey& key : prof.Keys()) {
            const std::string command = exchange::CppCommand(key.name);  // the key's first two words
            const size_t dot = command.find('.');
            // With no dot, find gives npos, so first is the whole command. npos + 1 wraps to 0, so
            // second is also the whole command.
            const std::string first = command.substr(0, dot), second = command.substr(dot + 1);
            const std::string value = prepare(key.value);
            if (command == keys::kCppTool.key) {
                out.toolFiles.push_back(value);
            } else if (command == keys::kCppResult.key) {
                // Only the name part that ReadResultValue yields is kept, not the rest of the
                // result value.
                out.resultFiles.push_back(exchange::ReadResultValue(value).name);
            } else if (command == keys::kCppBefore.key) {
                out.beforeActions.push_back(value);
            } else if (command == keys::kCppAfter.key) {
                out.afterActions.push_back(value);
            } else if (first == "define" || first == "execute") {
                out.warnings.push_back("WARNING: Unknown command '" + first + "." + second + "'!");
            } else {
                out.warnings.push_back("WARNING: Unknown command '" + first + "'!");
            }
        }
    }

    // A missing [general] or status group gives the agent defaults of those keys rather than empty
    // text.
    out.sampleName = prof.SelectGroup(keys::kGeneralSection) ? ReadAgentText(prof, keys::kSampleName)
                                                             : std::string(keys::kSampleName.agentDefault);
    if (prof.SelectGroup(keys::kStatusSection)) {
        out.suffix = ReadAgentText(prof, keys::kStatusSuffix);
        out.typeName = ReadAgentText(prof, keys::kStatusType);
        out.vmno = ReadAgentText(prof, keys::kStatusVmNo);
    } else {
        out.suffix = keys::kStatusSuffix.agentDefault;
        out.typeName = keys::kStatusType.agentDefault;
        out.vmno = keys::kStatusVmNo.agentDefault;
    }
    out.sampleFile = exchange::SampleFileName(out.sampleName, out.suffix);
    // The extension is the text after the last dot of the whole sample file name. For example
    // "sample.exe" gives "exe" and ".exe", while a name without any dot gives two empty strings.
    const size_t dot = out.sampleFile.rfind('.');
    out.extension = dot == std::string::npos ? "" : out.sampleFile.substr(dot + 1);
    out.dotExtension = out.extension.empty() ? "" : "." + out.extension;

    for (const std::string& group : prof.Groups()) {
        AgentSampleType type;
        // Only groups that SampleTypeName accepts become types, in the order Groups() returns
        // them; the same call fills type.id.
        if (!SampleTypeName(group, type.id)) continue;
        prof.SelectGroup(group);
        for (const ProfileKey& key : prof.Keys())
            if (IsKey(key.name, keys::kTypeScript)) type.script.push_back(DecodeEqu(key.value));
        type.timeoutSample = ReadAgentNumber(prof, keys::kTypeTimeoutSample);
        type.timeoutSamplePlus = ReadAgentNumber(prof, keys::kTypeTimeoutSamplePlus);
        out.types.push_back(std::move(type));
    }
    // The first type whose id equals typeName exactly is selected, and the scan stops there.
    for (size_t i = 0; i < out.types.size() && out.selected < 0; ++i)
        if (out.types[i].id == out.typeName) out.selected = static_cast<int>(i);
    // If nothing matched, the last type is used. With no types at all this gives -1.
    if (out.selected < 0) out.selected = static_cast<int>(out.types.size()) - 1;
    return out;
}

}  // namespace sandock::agent
