// The pieces every window of the agent is built from.
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <shellapi.h>

#include "proband_windows.h"

namespace sandock::agent::win32 {

// The single instance shared by all window code. Its instance, main, tools and agent members are
// read and set across the agent's window files.
ProbandWindows windows;

// The shell opens the address with its registered handler. The result is ignored, so a failure
// shows nothing.
void OpenInBrowser(const std::string& address) {
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof(info);
    info.lpFile = address.c_str();
    info.nShow = SW_SHOWNORMAL;
    ShellExecuteExA(&info);
}

// Grows the client size by the window frame, then centres it on the primary screen. An adjusted
// width of 406 on a 1920-pixel screen gives a left edge of 757.
void CenterRect(int width, int height, DWORD style, DWORD exStyle, RECT& r) {
    r = {0, 0, width, height};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    const int w = r.right - r.left, h = r.bottom - r.top;
    r.left = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
    r.top = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    r.right = r.left + w;
    r.bottom = r.top + h;
}

HWND Control(HWND parent, const char* cls, const std::string& text, DWORD style, int x, int y, int w, int h,
             int id, DWORD exStyle) {
    HWND c = CreateWindowExA(exStyle, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), windows.instance, nullptr);
    // Every control gets the stock GUI font instead of the default system font.
    SendMessageA(c, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    return c;
}

// The result of RegisterClassA is ignored, so registering a name a second time fails silently.
void RegisterWindowClass(const char* name, WNDPROC procedure) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = windows.instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = name;
    RegisterClassA(&wc);
}

}  // namespace sandock::agent::win32
