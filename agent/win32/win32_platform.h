// The agent's platform interface implemented with Win32 calls.
#pragma once

#include <windows.h>

#include "sandock/agent/platform.h"

namespace sandock::agent {

class Win32Platform : public Platform {
  public:
    explicit Win32Platform(HINSTANCE instance);

    bool ReadBytes(const std::string& path, std::string& bytes) override;
    bool ReadHead(const std::string& path, size_t limit, std::string& bytes) override;
    std::vector<std::string> ListFiles(const std::string& dir) override;
    bool WriteBytes(const std::string& path, std::string_view bytes) override;
    bool AppendBytes(const std::string& path, std::string_view bytes) override;
    int64_t FileSize(const std::string& path) override;
    bool Exists(const std::string& path) override;
    bool RemoveFile(const std::string& path) override;
    bool RenameFile(const std::string& from, const std::string& to) override;
    bool CopyFileOver(const std::string& from, const std::string& to) override;

    bool RunBatch(const std::string& batch, const std::string& dir, bool wait, bool hidden) override;
    void AbortTransfers() override;
    std::unique_ptr<ProcessWatch> StartWatched(const std::string& program, const std::string& dir) override;
    bool RunCapture(const std::string& program, const std::string& params, std::string& output) override;
    void StartThread(std::function<void()> body) override;
    void ExitProcess() override;

    uint32_t TickCount() override;
    void Sleep(uint32_t ms) override;
    std::string GetEnv(const std::string& name) override;
    void WriteStdout(std::string_view text) override;

    bool RegistryKeyOpens(std::string_view root, const std::string& path, RegistryView view) override;

    uintptr_t FindWindowByTitle(const std::string& title) override;
    void ShowMinimized(uintptr_t window) override;
    void DrawDesktopText(const std::string& text) override;
    void OpenExitWindow() override;
    bool ExitWindowClosed() override;
    void CloseExitWindow() override;

    std::string FileMd5Hex(const std::string& path) override;

  private:
    HINSTANCE instance_;
    HWND exitWindow_ = nullptr;
    // Transfers run in a job, so that ending them also ends the FTP client the command interpreter
    // started. Guarded by transferLock_: a transfer is either refused or in the job before it runs.
    SRWLOCK transferLock_ = SRWLOCK_INIT;
    HANDLE transferJob_ = nullptr;
    HANDLE transferProcess_ = nullptr;  // the running transfer's command interpreter
    bool transfersAborted_ = false;
};

// Starts a thread running body; false when no thread could be made.
bool StartWin32Thread(std::function<void()> body);

}  // namespace sandock::agent
