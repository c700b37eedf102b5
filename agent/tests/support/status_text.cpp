// Test support: prints a status bar field of another program's window, or the field's tooltip, so that
// the Wine tests can read what the agent shows. The text is fetched through a buffer in the other
// process (status bar messages carry plain pointers).
//
//   status_text.exe WINDOW_CLASS PART [tip]
#include <windows.h>
// After windows.h, which it builds on.
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: status_text WINDOW_CLASS PART [tip]\n");
        return 2;
    }
    const int part = std::atoi(argv[2]);
    const bool tip = argc > 3 && std::strcmp(argv[3], "tip") == 0;
    HWND window = FindWindowA(argv[1], nullptr);
    HWND bar = window ? FindWindowExA(window, nullptr, STATUSCLASSNAMEA, nullptr) : nullptr;
    if (!bar) {
        std::fprintf(stderr, "no status bar\n");
        return 1;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(bar, &pid);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) return 1;
    const SIZE_T size = 4096;
    void* remote = VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!remote) return 1;
    char zero[4096] = {};
    WriteProcessMemory(process, remote, zero, size, nullptr);
    DWORD_PTR result = 0;
    const UINT message = tip ? SB_GETTIPTEXTA : SB_GETTEXTA;
    const WPARAM wParam = tip ? MAKEWPARAM(part, size - 1) : static_cast<WPARAM>(part);
    if (!SendMessageTimeoutA(bar, message, wParam, reinterpret_cast<LPARAM>(remote), SMTO_ABORTIFHUNG, 10000,
                             &result))
        return 1;
    char text[4096] = {};
    SIZE_T got = 0;
    ReadProcessMemory(process, remote, text, size - 1, &got);
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
    std::fwrite(text, 1, std::strlen(text), stdout);
    return 0;
}
