// The Proband agent's logic: settings, log, FTP transfers, the run sequence, sample launching and the
// set-up check. Portable; every system call goes through Platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/agent/platform.h"
#include "sandock/agent/texts.h"

namespace sandock::agent {

struct AgentSettings {
    std::string server;
    std::string user;
    std::string password;  // only in memory and, for the length of one transfer, in the FTP script
};

// One "[type-ID]" section of the profile copy, as far as the agent uses it.
struct AgentSampleType {
    std::string id;
    std::vector<std::string> script;
    int64_t timeoutSample = 0;
    int64_t timeoutSamplePlus = 0;
};

// What the agent reads of "sandock.pref".
struct AgentProfile {
    std::vector<std::string> toolFiles;
    std::vector<std::string> resultFiles;
    std::vector<std::string> beforeActions;
    std::vector<std::string> afterActions;
    std::vector<std::string> warnings;  // logged in the order they were found
    std::string sampleName;             // samplename
    std::string suffix;                 // [status] suffix
    std::string typeName;               // [status] type
    std::string vmno;
    std::string sampleFile;  // samplename + "." + suffix, or samplename alone
    std::string extension;   // text after the sample file name's last "."
    std::string dotExtension;
    std::vector<AgentSampleType> types;
    int selected = -1;  // index into types, -1 when the profile has no type section
};

// Reads the profile text the agent's way. workDir is `WorkDir` (without final backslash), put in place
// of "{DIR}".
AgentProfile ParseAgentProfile(std::string_view text, const std::string& workDir);

// The FTP client's command script for one transfer (lines ended by CR LF).
std::string FtpScript(const AgentSettings& settings, bool fetch, const std::vector<std::string>& names);
// "sandock.bat": drive line, "cd" line, commands (lines ended by CR LF).
std::string BatchText(const std::string& workDir, const std::vector<std::string>& commands);
// True when the type's script is the single token "%sample%" (direct mode).
bool IsDirectMode(const AgentSampleType& type);
// Replaces "%sample%" (any case) and then the file tokens "{name}" by the first line of the named
// file; readFirstLine returns "" for a file that cannot be read.
std::string ExpandScriptLine(std::string_view line, const std::string& sampleFile,
                             const std::function<std::string(const std::string&)>& readFirstLine);
// The log entry header for an elapsed time in milliseconds.
std::string LogHeader(uint32_t elapsedMs);
// Replaces every occurrence of secret in text (nothing when secret is empty).
std::string MaskSecret(std::string_view text, std::string_view secret);
// First line of a text (ends at CR, LF or CR LF).
std::string FirstLine(std::string_view text);

struct ToolEntry {
    std::string tool;
    std::string category;
    std::string source;
    std::string download;  // web address, or "data:" for the tools the agent carries
    std::string location;  // file path (contains ":\" or "%") or registry key
    bool installed = false;
};

class Agent {
  public:
    // workDir: the work directory with its final backslash (the current directory of the process).
    Agent(Platform& platform, std::string workDir);

    Platform& platform() { return p_; }
    const std::string& WorkDirectory() const { return workDir_; }   // with final backslash
    const std::string& WorkDir() const { return workDirNoSlash_; }  // `WorkDir`
    std::string PathOf(std::string_view name) const { return workDir_ + std::string(name); }

    AgentSettings settings;
    std::atomic<bool> exitWindowFlag{false};
    std::atomic<bool> sampleRunning{false};
    std::atomic<bool> goFlag{false};

    // --- log "sandock.log2" ---
    void Log(std::string_view message);

    // --- FTP transfers through the system FTP client ---
    void AddGet(std::string name) { getList_.push_back(std::move(name)); }
    void AddPut(std::string name) { putList_.push_back(std::move(name)); }
    // Fetches until the get list is empty or the budget is used up (negative: no limit). True when
    // everything arrived. Returns early (false) when the exit window was closed and ExitProcess returned.
    bool FtpGet(int32_t budget);
    void FtpPut();
    const std::vector<std::string>& GetList() const { return getList_; }
    const std::vector<std::string>& PutList() const { return putList_; }
    bool Received(const std::string& name);
    // For leaving the process while a transfer may run (quit, fatal error): ends the running transfer,
    // lets no new one start, and removes the FTP script and every copy of the password from the
    // transcripts. Safe from any thread; afterwards no transfer runs any more.
    void EndTransfers();

    // --- run sequence and sample launching ---
    // Everything after GO; ends with ExitProcess.
    void RunSequence();
    // Removes what an earlier run (a trial before GO) left in the work directory and what would
    // otherwise count as received at once: profile copy, its sample, markers and result files of a
    // result prefix, transcripts and batch files.
    void RemoveLeftovers();
    // Profile reading and the steps after the fetch of "sandock.pref", for tests and RunSequence.
    AgentProfile ReadProfile();
    std::string ResultPrefix(const AgentProfile& profile);
    void RunActions(const std::vector<std::string>& actions);
    void ExecuteSample(const AgentProfile& profile);
    void MinimizeConsole();
    void SendResults(const AgentProfile& profile, const std::string& prefix);

    // --- desktop banner ---
    // One step of the banner thread: draws the text. bannerStart is the banner's own start tick.
    void BannerStep(uint32_t& bannerStart);
    void DesktopBanner();  // never returns

    // --- set-up check and tools ---
    // Runs the check; status receives every intermediate and the final status text. Returns the final
    // status text.
    std::string ConfigCheck(const std::function<void(const std::string&)>& status);
    std::vector<ToolEntry>& Tools() { return tools_; }
    bool ToolInstalled(ToolEntry& entry);
    // A registry key test; HKEY_LOCAL_MACHINE keys are looked up in both registry views.
    bool KeyOpens(const std::string& root, const std::string& path);

  private:
    void Transfer(bool fetch);
    void LogFileIfAny(const std::string& name);
    // Writes one of the agent's own files; a failure is logged with the file's name.
    [[nodiscard]] bool WriteOwn(const std::string& name, std::string_view bytes);
    // Removes a file that may hold the password; when it cannot be removed (held open by a program
    // that still runs), it is emptied first.
    [[nodiscard]] bool RemoveSecretFile(const std::string& name);
    // The same, with a log line when the file stays.
    void RemoveSecretFileLogged(const std::string& name);
    // Replaces the password in a transcript file (removing the file when it cannot be rewritten).
    void ScrubTranscript(const std::string& name, const std::string& text);
    std::string ConsoleTitle();

    Platform& p_;
    std::string workDir_;
    std::string workDirNoSlash_;
    uint32_t logStart_ = 0;
    // Held by a transfer from writing its script until the script is gone again; EndTransfers takes it
    // for good. Recursive: a fatal error can end the process from inside a transfer.
    std::recursive_mutex transferLock_;
    std::atomic<bool> transfersEnded_{false};
    std::vector<std::string> getList_;
    std::vector<std::string> putList_;
    std::vector<ToolEntry> tools_;
};

// Settings file "sandock-cpp.ini": read [FTP] server and user (creating the file empty first when it
// does not exist) and write them back.
void LoadSettings(Platform& p, const std::string& path, AgentSettings& settings);
[[nodiscard]] bool SaveSettings(Platform& p, const std::string& path, const AgentSettings& settings);

// Argument handling of the carried tool programs.
// The argument with the given index of a Windows command line (0 = program name); blank-separated,
// double quotes group. "" when missing.
std::string CommandLineArgument(std::string_view commandLine, int index);
// "sleep.exe": seconds as milliseconds; a negative or missing number gives 0.
uint64_t SleepMilliseconds(std::string_view argument);
enum class PictureFormat { None, Png, Jpeg, Bmp };
// By the exact lower-case extension of the file name.
PictureFormat PictureFormatFor(std::string_view fileName);

}  // namespace sandock::agent
