/*
 * Reads one pass's settings from a profile into PassSettings. Profile reads apply to the group
 * selected at the moment of the read, so each block selects its group first. The Load helpers
 * select groups of their own, which is why the general group is selected again before instancePort
 * and sampleQueue are read. ScriptEmpty and ZipList work on the values loaded here.
 */
#include "sandock/worker/pass_settings.h"

#include "sandock/exchange.h"
#include "sandock/profile_keys.h"
#include "sandock/worker/monitoring.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

PassSettings ReadPassSettings(Profile& p) {
    PassSettings s;
    auto text = [&](const KeyDecl& key) { return ReadWorkerText(p, key); };
    // Both helpers read from whichever group is selected when they are called, not when they are
    // created.
    auto number = [&](const KeyDecl& key) { return ReadWorkerNumber(p, key); };
    p.SelectGroup(keys::kStatusSection);
    s.last = text(keys::kStatusLast);
    s.progressact = number(keys::kStatusProgressAct);
    s.starttime = number(keys::kStatusStartTime);

    p.SelectGroup(keys::kGeneralSection);
    s.samplesource = text(keys::kSampleSource);
    s.persistence = number(keys::kSampleSourcePersistence) != 0;
    s.override = number(keys::kSampleSourceOverride) != 0;
    s.autoreset = number(keys::kSampleSourceAutoreset) != 0;
    s.samplename = text(keys::kSampleName);
    // Both are directories whether or not the operator ended them with "/": every name below is formed
    // by concatenation.
    s.ftpPath = AsDirectory(text(keys::kFtpPath));
    s.resultsDirectory = AsDirectory(text(keys::kResultsDirectory));
    s.timestampSubfolders = number(keys::kUseTimestampSubfolders) != 0;
    s.rundescription = text(keys::kRunDescription);
    s.vmid = text(keys::kVmId);
    s.captureInterface = TrimBlanks(text(keys::kCaptureInterface));
    s.timeoutStart = number(keys::kTimeoutStartVm);
    s.timeoutStop = number(keys::kTimeoutStopVm);
    s.timeoutRevert = number(keys::kTimeoutRevertVm);
    // The VM commands are prepared with vmid, so vmid has to be read before them.
    s.start = PrepareVmCommand(text(keys::kCommandStartVm), s.vmid);
    s.stop = PrepareVmCommand(text(keys::kCommandStopVm), s.vmid);
    s.revert = PrepareVmCommand(text(keys::kCommandRevertVm), s.vmid);
    // Row = phase, column = switch: killall[1][2] comes from kKillAll2c.
    const KeyDecl* const switches[2][3] = {{&keys::kKillAll1a, &keys::kKillAll1b, &keys::kKillAll1c},
                                           {&keys::kKillAll2a, &keys::kKillAll2b, &keys::kKillAll2c}};
    for (int phase = 0; phase < 2; ++phase) {
        for (int i = 0; i < 3; ++i) s.killall[phase][i] = static_cast<int>(number(*switches[phase][i]));
    }
    s.scripts = LoadScripts(p);
    s.bracketedResults = LoadBracketedResults(p);
    s.expectedResults = LoadExpectedResults(p);
    s.types = LoadSampleTypes(p);
    // LoadSampleTypes and the other loaders changed the selected group.
    p.SelectGroup(keys::kGeneralSection);
    s.instancePort = number(keys::kInstancePort);
    s.sampleQueue = text(keys::kSampleQueue);
    return s;
}

ResearcherScripts LoadScripts(Profile& profile) {
    ResearcherScripts s;
    profile.SelectGroup(keys::kCprSection);
    for (const ProfileKey& key : profile.Keys()) {
        // Each key's value becomes one line ending in "\n". Several keys of the same kind are
        // joined in the order Keys() yields them.
        std::string line = DecodeEqu(key.value) + "\n";
        if (IsKey(key.name, keys::kCprBefore)) s.before += line;
        if (IsKey(key.name, keys::kCprWhile)) s.during += line;
        if (IsKey(key.name, keys::kCprAfter)) s.after += line;
    }
    // These two are read while kCprSection is still selected.
    s.whileEvery = ReadWorkerNumber(profile, keys::kCprWhileEvery);
    s.afterZipping = ReadWorkerNumber(profile, keys::kCprAfterZipping) != 0;
    return s;
}

// Only spaces count as blank, and an empty string is empty. A script that holds "\n" is not, so
// any script built by LoadScripts from at least one key is never empty by this test.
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
        // The agent's rule, key and value alike, so that both sides name the same uploads; the agent
        // decodes every [cpp] value before naming them.
        if (exchange::CppCommand(key.name) != keys::kCppResult.key) continue;
        // Only results marked as packed are kept for zipping.
        exchange::ResultFile result = exchange::ReadResultValue(DecodeEqu(key.value));
        if (result.packed) names.push_back(std::move(result.name));
    }
    return names;
}

// A copy of the bracketed names with the sample copy's name appended, using the analysis extension
// in dotted form.
std::vector<std::string> ZipList(const std::vector<std::string>& bracketed,
                                 const std::string& analysisExtension) {
    std::vector<std::string> list = bracketed;
    list.push_back(std::string(exchange::kSampleCopy) + Dotted(analysisExtension));
    return list;
}

}  // namespace sandock::worker
