// A fake platform for the agent's core: files in a temporary directory ("C:\..." paths map into it),
// a virtual clock, a fake FTP client working against a local "server" directory, scripted programs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sandock/agent/platform.h"
#include "test_support.h"

namespace sandock::agent::test {

class FakePlatform : public Platform {
  public:
    FakePlatform();

    // Maps "C:\dir\file" to <root>/C/dir/file; other paths stay as they are.
    std::string Map(const std::string& path) const;
    std::filesystem::path root;
    std::filesystem::path remote;  // the FTP server's login directory
    std::string workDir = "C:\\Users\\probe\\Temp\\";

    // Fake FTP server account.
    std::string ftpServer = "researcher";
    std::string ftpUser = "sandock";
    std::string ftpPassword = "s3cret-pass";
    bool echoLogin = false;               // a careless client that shows the login answers
    std::vector<bool> ftpHidden;          // whether each transfer's console was hidden
    std::vector<std::string> ftpScripts;  // each transfer's script as the client read it
    std::vector<std::string> uploads;     // remote names in the order they arrived
    std::function<void(int transfer)> beforeTransfer;
    // A client that hangs (a server that never answers): the transfer's batch runs until AbortTransfers.
    bool hangTransfers = false;
    std::atomic<bool> transferHanging{false};
    int abortCalls = 0;
    int refusedTransfers = 0;

    // A full disk: writes of these names (in the work directory) leave an empty file and fail.
    std::set<std::string> failingWrites;

    // Runs of "sandock.bat".
    struct BatchRun {
        std::string text;
        uint32_t at;
        bool wait;
        bool hidden;
    };
    std::vector<BatchRun> batches;
    std::function<void(const std::string& text)> onBatch;

    // Programs started directly: how long each runs (ms); an unknown program cannot be started.
    std::map<std::string, uint32_t> lifetimes;
    std::vector<std::string> started;

    bool pingStarts = true;
    std::string pingOutput;
    std::vector<std::string> pingCalls;
    std::set<std::string> registryKeys;    // "ROOT\path", in the native view
    std::set<std::string> registryKeys32;  // in the 32-bit view of 64-bit Windows
    std::vector<RegistryView> viewsAsked;
    std::map<std::string, std::string> env;

    std::vector<std::function<void()>> threads;
    std::vector<uintptr_t> windowLookups;  // answers of FindWindowByTitle in turn (the last repeats)
    std::vector<std::string> titlesLookedUp;
    std::vector<uintptr_t> minimized;
    std::vector<std::string> desktopTexts;
    std::string stdoutText;
    int exitCalls = 0;
    int exitWindowOpened = 0;
    int exitWindowPolls = 0;
    int closeExitWindowAtPoll = -1;
    bool exitWindowOpen = false;
    uint32_t now = 500000;

    // Helpers for tests.
    void PutRemote(const std::string& name, const std::string& bytes);
    std::string Local(const std::string& name);  // content of a file in the work directory
    bool LocalExists(const std::string& name);
    void PutLocal(const std::string& name, const std::string& bytes);

    bool ReadBytes(const std::string& path, std::string& bytes) override;
    bool ReadHead(const std::string& path, size_t limit, std::string& bytes) override;
    std::vector<std::string> ListFiles(const std::string& dir) override;
    void AbortTransfers() override;
    std::vector<size_t> headLimits;  // the limits of every ReadHead
    bool WriteBytes(const std::string& path, std::string_view bytes) override;
    bool AppendBytes(const std::string& path, std::string_view bytes) override;
    int64_t FileSize(const std::string& path) override;
    bool Exists(const std::string& path) override;
    bool RemoveFile(const std::string& path) override;
    bool RenameFile(const std::string& from, const std::string& to) override;
    bool CopyFileOver(const std::string& from, const std::string& to) override;
    bool RunBatch(const std::string& batch, const std::string& dir, bool wait, bool hidden) override;
    std::unique_ptr<ProcessWatch> StartWatched(const std::string& program, const std::string& dir) override;
    bool RunCapture(const std::string& program, const std::string& params, std::string& output) override;
    void StartThread(std::function<void()> body) override { threads.push_back(std::move(body)); }
    void ExitProcess() override { ++exitCalls; }
    uint32_t TickCount() override { return now; }
    void Sleep(uint32_t ms) override { now += ms; }
    std::string GetEnv(const std::string& name) override;
    void WriteStdout(std::string_view text) override { stdoutText += text; }
    bool RegistryKeyOpens(std::string_view root, const std::string& path, RegistryView view) override;
    uintptr_t FindWindowByTitle(const std::string& title) override;
    void ShowMinimized(uintptr_t window) override { minimized.push_back(window); }
    void DrawDesktopText(const std::string& text) override { desktopTexts.push_back(text); }
    void OpenExitWindow() override;
    bool ExitWindowClosed() override { return exitWindowPolls++ == closeExitWindowAtPoll; }
    void CloseExitWindow() override { exitWindowOpen = false; }
    std::string FileMd5Hex(const std::string& path) override;
    static std::string Md5Hex(std::string_view bytes);

  private:
    void RunFtp(const std::string& dir);
    sandock::test::TempDir dir_{"sandock-agent-test"};
    int transfers_ = 0;
    std::mutex abortMutex_;
    std::condition_variable aborted_;
    bool abortedFlag_ = false;
    size_t lookup_ = 0;
};

}  // namespace sandock::agent::test
