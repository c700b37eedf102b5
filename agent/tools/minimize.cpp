// "minimize.exe": minimizes the console window of the command interpreter. The title is fixed on
// purpose: profiles written for the standard Windows folder rely on exactly this window.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    HWND console = FindWindowA(nullptr, "C:\\Windows\\system32\\cmd.exe");
    if (console) ShowWindowAsync(console, SW_SHOWMINIMIZED);
    return 0;
}
