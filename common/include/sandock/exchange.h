// The names of the files that worker, agent and post-processing pass through the exchange directory
// and the result folders, and the tokens of the Researcher scripts. Portable: the agent builds it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sandock::exchange {

// The worker's copy of the profile for the agent.
inline constexpr std::string_view kProfileCopy = "sandock.pref";

// What the worker hands the guest as "sandock.pref": only what the agent reads (the key table's agent
// readers), so that the sample cannot read host paths, VM commands or Researcher scripts. Kept: [general]
// and [status] keys the agent reads, the whole [cpp] (the guest's own actions, unknown commands included
// so the agent can warn about them), and the agent's keys of every sample-type section. Sections and
// lines keep their order; values stay as stored (encoded).
std::string GuestProfile(std::string_view profileText);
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

// The run's description in every result folder: "configuration = <profile>" and
// "rundescription = <text>", one line each.
inline constexpr std::string_view kAnalysisFile = "_analysis_.txt";
inline constexpr std::string_view kAnalysisConfigurationKey = "configuration = ";
inline constexpr std::string_view kAnalysisDescriptionKey = "rundescription = ";
// Folders below results_directory: the markers handed over after filing, and what could not be filed.
inline constexpr std::string_view kReadyFolder = "ready/";
inline constexpr std::string_view kQuarantineFolder = "quarantine/";
// What follows a ResultPrefix in the name of its archive.
inline constexpr std::string_view kArchiveSuffix = ".zip";
// The worker's run-log lines that name one analysis: label + path, + md5, + the file tool's text.
inline constexpr std::string_view kLogAnalysing = "Analysing:   ";
inline constexpr std::string_view kLogMd5 = "MD5:         ";
inline constexpr std::string_view kLogFileTool = "File-Tool:   ";
inline constexpr std::string_view kLogSampleType = "Sample-Type: ";
// Logged before the first analysis of a pass: the folder its results are filed into.
inline constexpr std::string_view kLogPassFolder = "Results of this pass: ";
// Logged for each expected result (define.result) that the guest did not send.
inline constexpr std::string_view kLogResultMissing = "    Result missing, the Proband did not send it: ";
// The folder of a central results tree (sandock-collect) that says per analysis which host made it and
// where files that stayed on that host are: kHostsFolder + md5 + "+" + type name + ".txt", with lines
// "host = NAME", "owner = TEXT", "role = LOGIN ROLE" and "elsewhere = FILE HOST:PATH".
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
// prefix + ".zip": the archive of one analysis.
std::string ArchiveName(std::string_view prefix);
// prefix + "++sample" + dotted extension ("" or ".exe").
std::string SampleCopyName(std::string_view prefix, std::string_view dotExtension);

// A sample's MD5 as the queue and the result names carry it: 32 lower-case hexadecimal digits.
bool IsMd5Digest(std::string_view text);
// A sample-type name that may stand in a ResultPrefix and so in file names: 1 to 64 ASCII letters,
// digits, "_" and "-" (the type editor's characters, and "-" of sections written by hand).
inline constexpr size_t kMaxTypeName = 64;
bool IsPlainTypeName(std::string_view name);

// The md5 of a result file's name: the name up to its first "++" (the whole name without one).
std::string Md5OfResultName(std::string_view name);
// A name that starts with a ResultPrefix: 32 hexadecimal digits, or none when the sample could not be
// read, followed by "++".
bool HasResultPrefix(std::string_view name);

// One define.result value of [cpp] (after the value's own decoding) as both sides read it: the agent sends
// the file back as ResultPrefix + "++" + name, and the worker packs it into the archive when the value
// was written in brackets. The name is the value with every "[" and "]" removed; `packed` when the value
// begins with "[" and ends with "]".
struct ResultFile {
    std::string name;
    bool packed = false;
};
ResultFile ReadResultValue(std::string_view value);
// The [cpp] command a key names: its first two dot-separated words, lower-cased ("define.result" for
// "Define.Result" and for "define.result.x"). Both sides recognise define.result keys by it.
std::string CppCommand(std::string_view keyName);

// The values of the Researcher script tokens.
struct ScriptTokens {
    std::string md5, resultPrefix, sampleSource, resultsDirectory;
};
// Replaces "%md5%", "%sample%", "%samplesource%" and "%results%", letter case ignored, one token after
// the other in that order: the value put in for one token is searched for the tokens after it.
std::string ReplaceScriptTokens(std::string_view script, const ScriptTokens& tokens);

}  // namespace sandock::exchange
