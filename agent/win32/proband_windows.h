// What the agent's windows share. Window procedures get no context of ours, so the little state they
// reach (ProbandWindows) is global; their controls are found through their window by id, the start
// picture travels with its window.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "sandock/agent/agent.h"

namespace sandock::agent::win32 {

// Control ids: the layout's ids moved up by 1000, so that the dialog keys' IDOK and IDCANCEL never
// land on the update or the setup button.
enum : int {
    kIdGo = 1000,
    kIdUpdate = 1001,
    kIdSetup = 1002,
    kIdFrame = 1003,
    kIdServerLabel = 1004,
    kIdUserLabel = 1005,
    kIdUser = 1006,
    kIdPasswordLabel = 1007,
    kIdPassword = 1008,
    kIdServer = 1009,
    kIdCheck = 1010,
    kIdSeparator = 1011,
    kIdStatusBar = 1100,
    kIdToolList = 1200,
};

inline constexpr char kMainClass[] = "SandockProbandMain";
inline constexpr char kToolsClass[] = "SandockProbandTools";
inline constexpr char kSplashClass[] = "SandockProbandSplash";

struct ProbandWindows {
    HINSTANCE instance = nullptr;
    Agent* agent = nullptr;
    HWND main = nullptr;
    HWND tools = nullptr;    // while the tools window is open
    bool leaveLoop = false;  // the main window's message loop ends (quit or GO)
};
extern ProbandWindows windows;

inline std::string Text(std::string_view s) {
    return std::string(s);
}

// Window rectangle of a client area of this size, centred on the screen.
void CenterRect(int width, int height, DWORD style, DWORD exStyle, RECT& r);
// A child control in the default GUI font.
HWND Control(HWND parent, const char* cls, const std::string& text, DWORD style, int x, int y, int w, int h,
             int id, DWORD exStyle = 0);
void OpenInBrowser(const std::string& address);
// A window class with the dialog background, the arrow cursor and the application icon.
void RegisterWindowClass(const char* name, WNDPROC procedure);
// For every way out while a transfer may run (main.cpp).
void EndTransfersForExit();

// start_picture_window.cpp: the start picture, shown for five seconds.
void ShowStartPicture();

// tools_window.cpp: the list of analysis tools ("Setup").
void RegisterToolsWindowClass();
void OpenToolsWindow();
void CloseToolsWindow();

// main_window.cpp: the FTP fields, GO, Check, update and setup buttons, the status bar.
bool CreateMainWindow();
std::string WindowTextOf(int id);
void ShowBuild(const std::string& build);

}  // namespace sandock::agent::win32
