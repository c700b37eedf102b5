// What the agent needs of the operating system, as a narrow interface.
//
// The agent's logic is plain C++ against this interface: agent/win32 implements it with Win32 calls, the
// unit tests with a fake (local directories, scripted processes, a virtual clock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sandock::agent {

// A program started by a thread that waits for its end.
class ProcessWatch {
  public:
    virtual ~ProcessWatch() = default;
    // True while the watching thread (and so the program) still runs.
    virtual bool Running() = 0;
};

class Platform {
  public:
    virtual ~Platform() = default;

    // --- files (paths are full paths; the agent forms them as work directory + name) ---
    [[nodiscard]] virtual bool ReadBytes(const std::string& path, std::string& bytes) = 0;
    // Reads at most limit bytes from the file's start (for first lines of files of any size).
    [[nodiscard]] virtual bool ReadHead(const std::string& path, size_t limit, std::string& bytes) = 0;
    // Creates or replaces the file with exactly these bytes.
    [[nodiscard]] virtual bool WriteBytes(const std::string& path, std::string_view bytes) = 0;
    // Appends, creating the file when it is missing.
    [[nodiscard]] virtual bool AppendBytes(const std::string& path, std::string_view bytes) = 0;
    // Size in bytes, -1 when there is no such file.
    virtual int64_t FileSize(const std::string& path) = 0;
    // True when a file or a folder exists at the path.
    virtual bool Exists(const std::string& path) = 0;
    [[nodiscard]] virtual bool RemoveFile(const std::string& path) = 0;
    // Renames; fails when the target exists.
    [[nodiscard]] virtual bool RenameFile(const std::string& from, const std::string& to) = 0;
    // Copies, replacing the target.
    [[nodiscard]] virtual bool CopyFileOver(const std::string& from, const std::string& to) = 0;
    // Names of the files (not folders) directly in a folder; dir ends with a backslash.
    virtual std::vector<std::string> ListFiles(const std::string& dir) = 0;

    // --- processes ---
    // Runs a batch file through the command interpreter in a new console window (hidden when asked),
    // with dir as current directory; waits for its end when wait is set. False when it could not be
    // started.
    // A hidden batch is an FTP transfer: AbortTransfers can end it.
    [[nodiscard]] virtual bool RunBatch(const std::string& batch, const std::string& dir, bool wait,
                                        bool hidden = false) = 0;
    // Ends the hidden batches that still run, with every program they started, and refuses to start
    // new ones from now on (for leaving the process while a transfer runs). Returns once they ended.
    virtual void AbortTransfers() = 0;
    // Starts a thread that starts the program (no parameters, dir as current directory) and waits for
    // its end. The watch reports the thread's state.
    virtual std::unique_ptr<ProcessWatch> StartWatched(const std::string& program,
                                                       const std::string& dir) = 0;
    // Runs a console program with hidden window and collects its standard output until it has ended.
    // False when it could not be started.
    [[nodiscard]] virtual bool RunCapture(const std::string& program, const std::string& params,
                                          std::string& output) = 0;
    // Runs a function in a thread of its own; the thread is never joined.
    virtual void StartThread(std::function<void()> body) = 0;
    // Ends the process at once. The fake records the call and returns.
    virtual void ExitProcess() = 0;

    // --- time, environment, console output ---
    // Milliseconds since system start, 32 bits (wraps).
    virtual uint32_t TickCount() = 0;
    virtual void Sleep(uint32_t ms) = 0;
    virtual std::string GetEnv(const std::string& name) = 0;
    virtual void WriteStdout(std::string_view text) = 0;

    // --- registry: true when the key opens with read access. root is one of the HKEY_* names ---
    // The view matters on 64-bit Windows only: a 32-bit installer writes HKLM\Software keys into the
    // 32-bit view, a 64-bit one into the 64-bit view.
    enum class RegistryView { Native, Wow64_32, Wow64_64 };
    virtual bool RegistryKeyOpens(std::string_view root, const std::string& path, RegistryView view) = 0;

    // --- windows ---
    // The first top-level window with exactly this title, 0 when there is none.
    virtual uintptr_t FindWindowByTitle(const std::string& title) = 0;
    virtual void ShowMinimized(uintptr_t window) = 0;
    // Draws a line of white text on red at the top left corner of the desktop.
    virtual void DrawDesktopText(const std::string& text) = 0;
    // The small "Close window to exit!" window shown while the agent waits for its profile.
    virtual void OpenExitWindow() = 0;
    // Takes every pending event of that window without waiting; true once it has been closed.
    virtual bool ExitWindowClosed() = 0;
    virtual void CloseExitWindow() = 0;

    // --- hashing ---
    // MD5 of the file's bytes as 32 lower-case hexadecimal digits ("" when the file cannot be read
    // or no digest could be made). Reads in pieces: memory stays bounded for samples of any size.
    virtual std::string FileMd5Hex(const std::string& path) = 0;
};

}  // namespace sandock::agent
