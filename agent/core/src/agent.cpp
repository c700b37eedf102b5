// The agent's run: log, FTP transfers, run sequence, sample launching, banner and set-up check.
#include "sandock/agent/agent.h"

#include <cctype>

#include "sandock/exchange.h"
#include "sandock/text.h"

namespace sandock::agent {
namespace {

// A bare file name: no folder part, nothing that leaves the work directory.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

// The longest first line a script token takes from a file; a batch line is far shorter anyway.
constexpr size_t kFirstLineLimit = 65536;

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

Agent::Agent(Platform& platform, std::string workDir) : p_(platform), workDir_(std::move(workDir)) {
    workDirNoSlash_ = workDir_;
    if (!workDirNoSlash_.empty() && (workDirNoSlash_.back() == '\\' || workDirNoSlash_.back() == '/'))
        workDirNoSlash_.pop_back();
    const std::string maker(kWebHost);
    tools_ = {
        {"Minimize", "Miscellaneous", maker, "data:minimize.exe", workDir_ + "minimize.exe"},
        {"Sleep", "Miscellaneous", maker, "data:sleep.exe", workDir_ + "sleep.exe"},
        {"Screenshot", "Miscellaneous", maker, "data:screenshot.exe", workDir_ + "screenshot.exe"},
        {"WinPcap", "Networkmonitoring", "winpcap.org", "https://www.winpcap.org/install/",
         "HKEY_LOCAL_MACHINE\\Software\\WinPcap"},
        {"WinDump", "Networkmonitoring", "winpcap.org", "https://www.winpcap.org/windump/install/",
         workDir_ + "windump.exe"},
        {"Process Monitor", "Processmonitoring", "sysinternals.com",
         "https://learn.microsoft.com/sysinternals/downloads/procmon", workDir_ + "procmon.exe"},
    };
}

// ----------------------------------------------------------------------------------------------------
// Log

void Agent::Log(std::string_view message) {
    const std::string path = PathOf(kLogFile);
    // The log is the agent's only report: a failure to write it has nowhere else to go.
    if (logStart_ == 0) {
        (void)p_.WriteBytes(path, "");
        logStart_ = p_.TickCount();
    }
    const uint32_t elapsed = p_.TickCount() - logStart_;
    (void)p_.AppendBytes(path, LogHeader(elapsed) + kCrLf + std::string(message) + kCrLf + kCrLf);
    if (message == "*reset*") logStart_ = 0;
}

// ----------------------------------------------------------------------------------------------------
// FTP transfers

bool Agent::Received(const std::string& name) {
    return p_.FileSize(PathOf(name)) > 0;
}

bool Agent::WriteOwn(const std::string& name, std::string_view bytes) {
    if (p_.WriteBytes(PathOf(name), bytes)) return true;
    Log("ERROR: Couldn't write " + name + " (disk full or no access)!");
    return false;
}

bool Agent::RemoveSecretFile(const std::string& name) {
    const std::string path = PathOf(name);
    if (p_.RemoveFile(path) || !p_.Exists(path)) return true;
    (void)p_.WriteBytes(path, "");  // the size test below tells whether the secret is gone
    return p_.RemoveFile(path) || p_.FileSize(path) == 0;
}

void Agent::RemoveSecretFileLogged(const std::string& name) {
    if (!RemoveSecretFile(name)) Log("ERROR: Couldn't remove " + name + " (it may hold the password)!");
}

void Agent::ScrubTranscript(const std::string& name, const std::string& text) {
    if (settings.password.empty() || text.find(settings.password) == std::string::npos) return;
    // A client that could not log in reads the password line as a command and echoes it.
    if (!p_.WriteBytes(PathOf(name), MaskSecret(text, settings.password))) RemoveSecretFileLogged(name);
}

void Agent::LogFileIfAny(const std::string& name) {
    std::string text;
    if (!p_.ReadBytes(PathOf(name), text) || text.empty()) return;
    Log(MaskSecret(text, settings.password));
    ScrubTranscript(name, text);
}

void Agent::Transfer(bool fetch) {
    std::lock_guard<std::recursive_mutex> hold(transferLock_);
    if (transfersEnded_) return;
    // A transcript left by an earlier transfer must not be taken for this one's.
    RemoveSecretFileLogged(std::string(kFtpOut));
    RemoveSecretFileLogged(std::string(kFtpErr));
    const bool written =
        WriteOwn(std::string(kFtpScript), FtpScript(settings, fetch, fetch ? getList_ : putList_)) &&
        WriteOwn(std::string(kFtpBatch), std::string(kFtpBatchLine) + kCrLf);
    // Hidden: while armed the agent transfers once per second, for hours; a console flashing up each
    // time would cover the desktop. A script cut short by a full disk is not run.
    // A client that could not be started shows as files not received; a line per attempt (once a
    // second while armed) would flood the log.
    if (written) (void)p_.RunBatch(PathOf(kFtpBatch), WorkDir(), true, true);
    // The client has read its script by now; the password must not stay where the sample runs.
    RemoveSecretFileLogged(std::string(kFtpScript));
    LogFileIfAny(std::string(kFtpOut));
    LogFileIfAny(std::string(kFtpErr));
}

void Agent::EndTransfers() {
    transfersEnded_ = true;
    p_.AbortTransfers();
    // Waits for a transfer of another thread to clean up after its client has been ended.
    std::lock_guard<std::recursive_mutex> hold(transferLock_);
    RemoveSecretFileLogged(std::string(kFtpScript));
    for (const std::string_view name : {kFtpOut, kFtpErr}) {
        std::string text;
        if (p_.ReadBytes(PathOf(name), text)) ScrubTranscript(std::string(name), text);
    }
}

bool Agent::FtpGet(int32_t budget) {
    const bool exitWindow = exitWindowFlag;
    if (exitWindow) p_.OpenExitWindow();
    for (bool first = true;; first = false) {
        if (exitWindow && p_.ExitWindowClosed()) {
            EndTransfers();
            p_.ExitProcess();
            return false;
        }
        if (transfersEnded_) break;
        if (!first) p_.Sleep(1000);
        Transfer(true);
        std::vector<std::string> missing;
        for (const std::string& name : getList_)
            if (!Received(name)) missing.push_back(name);
        getList_ = std::move(missing);
        if (budget > 0) --budget;
        if (getList_.empty() || budget == 0) break;
    }
    exitWindowFlag = false;
    if (exitWindow) p_.CloseExitWindow();
    return getList_.empty();
}

void Agent::FtpPut() {
    Transfer(false);
    putList_.clear();
}

// ----------------------------------------------------------------------------------------------------
// Run sequence

AgentProfile Agent::ReadProfile() {
    std::string text;
    if (!p_.ReadBytes(PathOf(kProfileCopy), text))
        Log("ERROR: Couldn't read " + std::string(kProfileCopy) + "!");
    AgentProfile prof = ParseAgentProfile(text, WorkDir());
    for (const std::string& warning : prof.warnings) Log(warning);
    if (prof.selected < 0) Log("WARNING: No sample type defined!");
    return prof;
}

std::string Agent::ResultPrefix(const AgentProfile& profile) {
    const std::string md5 = p_.FileMd5Hex(PathOf(profile.sampleFile));
    const std::string id = profile.selected >= 0 ? profile.types[profile.selected].id : "";
    return exchange::ResultPrefix(md5, profile.vmno, id);
}

void Agent::RemoveLeftovers() {
    std::vector<std::string> names;
    std::string stale;
    if (p_.ReadBytes(PathOf(kProfileCopy), stale)) {
        const AgentProfile old = ParseAgentProfile(stale, WorkDir());
        // Its sample, but never a tool: neither a carried one nor one the profile fetches.
        bool keep = !IsPlainName(old.sampleFile);
        for (const std::string_view tool : kToolNames)
            if (ToLowerAscii(old.sampleFile) == ToLowerAscii(tool)) keep = true;
        for (const std::string& tool : old.toolFiles)
            if (ToLowerAscii(old.sampleFile) == ToLowerAscii(tool)) keep = true;
        if (!keep) names.push_back(old.sampleFile);
    }
    for (const std::string_view name :
         {kProfileCopy, kRunBatch, kSampleBatch, kFtpBatch, kFtpScript, kFtpOut, kFtpErr})
        names.emplace_back(name);
    for (const std::string& name : p_.ListFiles(workDir_))
        if (exchange::HasResultPrefix(name)) names.push_back(name);
    std::string removed;
    for (const std::string& name : names) {
        if (!p_.Exists(PathOf(name))) continue;
        if (RemoveSecretFile(name)) {
            removed += (removed.empty() ? "" : ", ") + name;
        } else {
            Log("ERROR: Couldn't remove the leftover file " + name + "!");
        }
    }
    if (!removed.empty()) Log("Removed files of an earlier run: " + removed);
}

void Agent::RunSequence() {
    p_.StartThread([this] { DesktopBanner(); });
    Log("*reset*");
    // A trial run's profile or sample would count as received at once and replay that old analysis.
    RemoveLeftovers();
    exitWindowFlag = true;
    Log("Proband started");

    AddGet(std::string(kProfileCopy));
    Log("Getting " + std::string(kProfileCopy) + " ...");
    if (!FtpGet(-65535)) return;  // the exit window was closed
    Log("  Done.");
    Log("*reset*");
    Log("Received " + std::string(kProfileCopy));

    Log("Reading " + std::string(kProfileCopy) + " ...");
    const AgentProfile prof = ReadProfile();
    Log("  Done.");

    Log("Fetching files ...");
    for (const std::string& tool : prof.toolFiles) AddGet(tool);
    AddGet(prof.sampleFile);
    FtpGet(-65535);
    Log("  Done.");

    const std::string prefix = ResultPrefix(prof);
    const std::string copy = exchange::SampleCopyName(prefix, prof.dotExtension);
    if (!p_.CopyFileOver(PathOf(prof.sampleFile), PathOf(copy)))
        Log("ERROR: Couldn't copy " + prof.sampleFile + " to " + copy + " (disk full or no access)!");

    Log("Executing actions 'before'");
    RunActions(prof.beforeActions);
    Log("  Done.");

    const std::string start = exchange::StartMarkerName(prefix);
    (void)WriteOwn(start, std::string(exchange::kStartText) + kCrLf);  // logged inside; the log is sent
    AddPut(start);
    FtpPut();

    Log("Executing sample");
    ExecuteSample(prof);
    Log("  Done.");

    Log("Executing actions 'after'");
    RunActions(prof.afterActions);
    Log("  Done.");

    SendResults(prof, prefix);
    p_.ExitProcess();
}

void Agent::SendResults(const AgentProfile& profile, const std::string& prefix) {
    for (const std::string& result : profile.resultFiles) {
        const std::string target = exchange::ResultName(prefix, result);
        if (p_.Exists(PathOf(target)) && !p_.RemoveFile(PathOf(target)))
            Log("ERROR: Couldn't remove the old " + target + "!");
        if (!p_.Exists(PathOf(result))) {
            Log("WARNING: Result file " + result + " is missing!");
        } else if (!p_.RenameFile(PathOf(result), PathOf(target))) {
            Log("ERROR: Couldn't rename " + result + " to " + target + "!");
        }
        AddPut(target);
    }
    AddPut(exchange::SampleCopyName(prefix, profile.dotExtension));
    // The ready marker is made before the log moves, so that a failure to make it is in the sent log.
    const std::string ready = exchange::ReadyMarkerName(prefix);
    (void)WriteOwn(ready, std::string(exchange::kReadyText) + kCrLf);  // logged inside; the log is sent
    const std::string log = exchange::AgentLogName(prefix);
    // A log still in the way makes the rename below fail, which is reported there.
    if (p_.Exists(PathOf(log))) (void)p_.RemoveFile(PathOf(log));
    if (!p_.RenameFile(PathOf(kLogFile), PathOf(log)) && !p_.CopyFileOver(PathOf(kLogFile), PathOf(log)))
        Log("ERROR: Couldn't rename " + std::string(kLogFile) + " to " + log + "!");
    AddPut(log);
    AddPut(ready);
    FtpPut();
}

// ----------------------------------------------------------------------------------------------------
// Sample launching

std::string Agent::ConsoleTitle() {
    return p_.GetEnv("windir") + "\\system32\\cmd.exe";
}

void Agent::MinimizeConsole() {
    const std::string title = ConsoleTitle();
    const uintptr_t before = p_.FindWindowByTitle(title);
    // Polls without pause so that the console is minimized the moment it shows up.
    p_.StartThread([this, title, before] {
        for (;;) {
            const uintptr_t now = p_.FindWindowByTitle(title);
            if (now != before) {
                if (now != 0) p_.ShowMinimized(now);
                return;
            }
        }
    });
}

void Agent::RunActions(const std::vector<std::string>& actions) {
    // A batch cut short by a full disk is not run (the failure is logged by WriteOwn).
    if (!WriteOwn(std::string(kRunBatch), BatchText(WorkDir(), actions))) return;
    MinimizeConsole();
    if (!p_.RunBatch(PathOf(kRunBatch), WorkDir(), true))
        Log("ERROR: Couldn't start " + std::string(kRunBatch) + "!");
}

void Agent::ExecuteSample(const AgentProfile& profile) {
    p_.WriteStdout("\n\n");
    sampleRunning = true;
    if (profile.selected < 0) {
        p_.WriteStdout("\n\n");
        return;
    }
    const AgentSampleType& type = profile.types[profile.selected];
    if (IsDirectMode(type)) {
        std::unique_ptr<ProcessWatch> watch;
        std::string ext = profile.extension;
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == "exe") watch = p_.StartWatched(profile.sampleFile, WorkDir());
        auto running = [&] { return watch && watch->Running(); };
        int64_t n = 0;
        while (running() && n < type.timeoutSample) {
            p_.WriteStdout("-");
            p_.Sleep(1000);
            ++n;
        }
        if (!running() && n < type.timeoutSample) {
            for (int64_t i = 0; i < type.timeoutSamplePlus; ++i) {
                p_.Sleep(1000);
                p_.WriteStdout("+");
            }
        }
    } else {
        std::vector<std::string> lines;
        auto firstLineOf = [this](const std::string& name) {
            std::string text;
            if (!p_.ReadHead(PathOf(name), kFirstLineLimit, text)) return std::string();
            return FirstLine(text);
        };
        for (const std::string& line : type.script)
            lines.push_back(ExpandScriptLine(line, profile.sampleFile, firstLineOf));
        // A batch cut short by a full disk is not run (the failure is logged by WriteOwn).
        if (WriteOwn(std::string(kSampleBatch), BatchText(WorkDir(), lines))) {
            MinimizeConsole();
            if (!p_.RunBatch(PathOf(kSampleBatch), WorkDir(), false))
                Log("ERROR: Couldn't start " + std::string(kSampleBatch) + "!");
        }
        for (int64_t i = 0; i < type.timeoutSample; ++i) {
            p_.WriteStdout("-");
            p_.Sleep(1000);
        }
    }
    p_.WriteStdout("\n\n");
}

// ----------------------------------------------------------------------------------------------------
// Desktop banner

void Agent::BannerStep(uint32_t& bannerStart) {
    const bool running = sampleRunning;
    if (running && bannerStart == 0) bannerStart = p_.TickCount();
    const uint32_t seconds = running ? (p_.TickCount() - bannerStart) / 1000 : 0;
    p_.DrawDesktopText(BannerText(running, seconds));
}

void Agent::DesktopBanner() {
    uint32_t start = 0;
    for (;;) {
        BannerStep(start);
        p_.Sleep(1000);
    }
}

// ----------------------------------------------------------------------------------------------------
// Set-up check

std::string Agent::ConfigCheck(const std::function<void(const std::string&)>& status) {
    std::string error, warning;
    status("Checking ...");
    status("Checking (ping)...");
    // A server written as "host port" (for a server on another port) is pinged by its host alone.
    const std::string host = settings.server.substr(0, settings.server.find(' '));
    std::string output;
    if (!p_.RunCapture("ping", host, output)) {
        error = "Couldn't run ping-tool. (" + std::string(")");
    } else if (output.find("ms TTL=") == std::string::npos) {
        error = "Couldn't ping " + settings.server + ".";
    }
    if (error.empty()) {
        status("Checking (ftp-transfer)...");
        const std::string stamp = std::to_string(p_.TickCount());
        const std::string name(kCheckFile);
        // A failed write or removal shows in the read-back below.
        (void)WriteOwn(name, stamp + kCrLf);
        AddPut(name);
        FtpPut();
        (void)p_.RemoveFile(PathOf(name));
        AddGet(name);
        FtpGet(0);
        getList_.clear();  // one attempt only; a name left over must not leak into a later fetch
        std::string back;
        if (!p_.ReadBytes(PathOf(name), back) || FirstLine(back) != stamp)
            error = "Couldn't transfer to/from ftp-server " + settings.server + ".";
    }
    if (error.empty()) {
        status("Checking (WinPcap)...");
        if (!KeyOpens("HKEY_LOCAL_MACHINE", "Software\\WinPcap")) warning += "WinPcap is not installed. ";
        if (!KeyOpens("HKEY_CURRENT_USER", "Software\\Adobe\\Acrobat Reader"))
            warning += "Acrobat Reader is not installed. ";
        if (!KeyOpens("HKEY_CURRENT_USER", "Software\\Macromedia\\FlashPlayer"))
            warning += "Macromedia Flash is not installed. ";
    }
    std::string final;
    if (!error.empty()) {
        final = "Error! " + error;
    } else if (warning.empty()) {
        final = "OK";
    } else {
        final = "Warning! " + warning;
    }
    status(final);
    return final;
}

bool Agent::KeyOpens(const std::string& root, const std::string& path) {
    using View = Platform::RegistryView;
    if (p_.RegistryKeyOpens(root, path, View::Native)) return true;
    // Machine-wide software keys exist once per registry view on 64-bit Windows; an installer of the
    // other bitness than the agent's writes into the other view.
    if (root != "HKEY_LOCAL_MACHINE") return false;
    return p_.RegistryKeyOpens(root, path, View::Wow64_32) || p_.RegistryKeyOpens(root, path, View::Wow64_64);
}

bool Agent::ToolInstalled(ToolEntry& entry) {
    const std::string& loc = entry.location;
    bool installed = false;
    if (loc.find(":\\") != std::string::npos || loc.find('%') != std::string::npos) {
        std::string path = ReplaceAllIgnoreCase(loc, "%ProgramFiles%", p_.GetEnv("ProgramFiles"));
        path = ReplaceAllIgnoreCase(path, "%ProgramData%", p_.GetEnv("ProgramData"));
        installed = p_.Exists(path);
    } else {
        static const char* const kRoots[] = {
            "HKEY_CLASSES_ROOT",  "HKEY_CURRENT_CONFIG",   "HKEY_CURRENT_USER", "HKEY_DYN_DATA",
            "HKEY_LOCAL_MACHINE", "HKEY_PERFORMANCE_DATA", "HKEY_USERS"};
        const size_t cut = loc.find('\\');
        const std::string root = Upper(loc.substr(0, cut));
        const std::string path = cut == std::string::npos ? "" : loc.substr(cut + 1);
        for (const char* known : kRoots)
            if (root == known) installed = KeyOpens(root, path);
    }
    entry.installed = installed;
    return installed;
}

}  // namespace sandock::agent
