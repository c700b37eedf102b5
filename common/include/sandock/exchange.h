// The names of the files that worker, agent and post-processing pass through the exchange directory
// and the result folders, and the tokens of the Researcher scripts. Portable: the agent builds it too.
#pragma once

#include <string>
#include <string_view>

namespace sandock::exchange {

// The worker's copy of the profile for the agent.
inline constexpr std::string_view kProfileCopy = "sandock.pref";
// The agent's log; it comes back as a result file.
inline constexpr std::string_view kAgentLog = "sandock.log2";
// Between a ResultPrefix and the name of one of its files, and between md5 and machine number.
inline constexpr std::string_view kSeparator = "++";
// The machine number the worker writes into every ResultPrefix (the agent's default vmno).
inline constexpr std::string_view kWorkerMachine = "00";
// The names after ResultPrefix + "++" of the start and ready markers and of the agent's sample copy.
inline constexpr std::string_view kStartMarker = "start.rdy";
inline constexpr std::string_view kReadyMarker = "ready.rdy";
inline constexpr std::string_view kSampleCopy = "sample";
// What the markers hold: one line each.
inline constexpr std::string_view kStartText = "Start!";
inline constexpr std::string_view kReadyText = "Ready!";

// The folder of a central results tree (sandock-collect) that says per analysis which host made it and
// where files that stayed on that host are: kHostsFolder + md5 + "+" + type name + ".txt", with lines
// "host = NAME", "owner = TEXT" and "elsewhere = FILE HOST:PATH".
inline constexpr std::string_view kHostsFolder = "hosts/";

// The sample's name in the exchange directory: samplename + "." + extension (samplename alone when the
// extension is empty).
std::string SampleFileName(std::string_view sampleName, std::string_view extension);
// md5 + "++" + machine + "+" + type name: the stem of every file of one analysis.
std::string ResultPrefix(std::string_view md5, std::string_view machine, std::string_view typeName);
// prefix + "++" + name: one file of an analysis.
std::string ResultName(std::string_view prefix, std::string_view name);
std::string StartMarkerName(std::string_view prefix);
std::string ReadyMarkerName(std::string_view prefix);
std::string AgentLogName(std::string_view prefix);
// prefix + "++sample" + dotted extension ("" or ".exe").
std::string SampleCopyName(std::string_view prefix, std::string_view dotExtension);

// The md5 of a result file's name: the name up to its first "++" (the whole name without one).
std::string Md5OfResultName(std::string_view name);
// A name that starts with a ResultPrefix: 32 hexadecimal digits, or none when the sample could not be
// read, followed by "++".
bool HasResultPrefix(std::string_view name);

// The values of the Researcher script tokens.
struct ScriptTokens {
    std::string md5, resultPrefix, sampleSource, resultsDirectory;
};
// Replaces "%md5%", "%sample%", "%samplesource%" and "%results%", letter case ignored, one token after
// the other in that order: the value put in for one token is searched for the tokens after it.
std::string ReplaceScriptTokens(std::string_view script, const ScriptTokens& tokens);

}  // namespace sandock::exchange
