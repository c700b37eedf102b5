// The main window: the Researcher's FTP server, user and password, GO (hands over to the run), Check,
// the update and setup buttons, and the status bar with the check's result and the build.
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>

#include "proband_windows.h"
#include "win32_platform.h"

namespace sandock::agent::win32 {

// The buffer is sized for the length plus the terminating null that GetWindowTextA writes, which
// is then trimmed; an empty control gives an empty string.
std::string WindowTextOf(int id) {
    HWND control = GetDlgItem(windows.main, id);
    const int length = GetWindowTextLengthA(control);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    GetWindowTextA(control, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

namespace {

// Like every control here, the status bar is looked up by id on each use rather than stored.
HWND StatusBar() {
    return GetDlgItem(windows.main, kIdStatusBar);
}

// Part 1 is the result field between the "Status:" and "Build:" labels set up in CreateMainWindow.
void SetStatus(const std::string& text) {
    SendMessageA(StatusBar(), SB_SETTEXTA, 1, reinterpret_cast<LPARAM>(text.c_str()));
    // The field keeps its width; a longer result is read in full from its tooltip or, after a double
    // click, from a message box.
    SendMessageA(StatusBar(), SB_SETTIPTEXTA, 1, reinterpret_cast<LPARAM>(text.c_str()));
}

std::string StatusText() {
    // The low word of the reply is the text length (the high word holds the drawing type); one
    // more byte is allocated for the terminating null.
    const LRESULT length = LOWORD(SendMessageA(StatusBar(), SB_GETTEXTLENGTHA, 1, 0));
    std::string text(static_cast<size_t>(length) + 1, '\0');
    SendMessageA(StatusBar(), SB_GETTEXTA, 1, reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(length));
    return text;
}

// GO is disabled along with the others, so a run cannot start while a check thread is using the
// settings.
void EnableButtons(bool enable) {
    for (int id : {kIdCheck, kIdGo, kIdSetup, kIdUpdate}) EnableWindow(GetDlgItem(windows.main, id), enable);
}

// ConfigCheck works from the agent's settings, so the fields are copied in before its thread
// starts.
void CopyFieldsToSettings() {
    windows.agent->settings.server = WindowTextOf(kIdServer);
    windows.agent->settings.user = WindowTextOf(kIdUser);
    windows.agent->settings.password = WindowTextOf(kIdPassword);
}

// GetMessageA blocks, so the flag alone would only be seen after some later message; the posted
// WM_NULL wakes the loop so that its condition is tested at once.
void LeaveLoop() {
    windows.leaveLoop = true;
    PostMessageA(windows.main, WM_NULL, 0, 0);
}

LRESULT CALLBACK MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        // Dialog key handling asks for the default id, so Enter in any field sends GO's command.
        case DM_GETDEFID:
            return MAKELRESULT(kIdGo, DC_HASDEFID);
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<NMHDR*>(lParam);
            // Only a double click on the result field (part 1) shows the full text in a message
            // box.
            if (header->idFrom == kIdStatusBar && header->code == NM_DBLCLK &&
                reinterpret_cast<const NMMOUSE*>(lParam)->dwItemSpec == 1)
                MessageBoxA(window, StatusText().c_str(), Text(kTitle).c_str(), MB_OK | MB_ICONINFORMATION);
            break;
        }
        // Returning 0 keeps DefWindowProcA from destroying the window; on yes, WinMain leaves its
        // loop and saves the fields before destroying it.
        case WM_CLOSE:
            if (MessageBoxA(window, Text(kQuitQuestion).c_str(), Text(kTitle).c_str(),
                            MB_YESNO | MB_ICONQUESTION) == IDYES)
                LeaveLoop();
            return 0;
        case WM_COMMAND: {
            if (HIWORD(wParam) != BN_CLICKED) break;
            switch (LOWORD(wParam)) {
                case kIdGo:
                    // GO's command is ignored while the button is disabled, that is, during a
                    // check.
                    if (!IsWindowEnabled(GetDlgItem(window, kIdGo))) return 0;
                    windows.agent->goFlag = true;
                    LeaveLoop();
                    return 0;
                case kIdCheck:
                    // The buttons are disabled and the fields copied on the window's thread before
                    // the check starts; the thread reports through SetStatus and enables the
                    // buttons again when ConfigCheck returns.
                    EnableButtons(false);
                    CopyFieldsToSettings();
                    SetStatus("Checking ...");
                    StartWin32Thread([] {
                        windows.agent->ConfigCheck([](const std::string& text) { SetStatus(text); });
                        EnableButtons(true);
                    });
                    return 0;
                case kIdUpdate:
                    // On yes the process ends right here, so the fields are not saved as they are
                    // when the message loop ends.
                    if (MessageBoxA(window, UpdateMessage().c_str(), Text(kTitle).c_str(),
                                    MB_YESNO | MB_ICONQUESTION) == IDYES) {
                        OpenInBrowser(Text(kAgentDownload));
                        EndTransfersForExit();
                        ExitProcess(0);
                    }
                    return 0;
                case kIdSetup:
                    OpenToolsWindow();
                    return 0;
            }
            break;
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

// Returns false only if the window itself cannot be created, and WinMain then ends.
bool CreateMainWindow() {
    RegisterWindowClass(kMainClass, MainProc);
    RegisterToolsWindowClass();

    // Without a sizing border or a maximize box the window keeps its size; CenterRect turns the
    // 400x224 client area into a centred window rectangle.
    const DWORD style = WS_CAPTION | WS_SYSMENU;
    RECT r;
    CenterRect(400, 224, style, 0, r);
    windows.main =
        CreateWindowExA(WS_EX_CONTROLPARENT, kMainClass, Text(kTitle).c_str(), style, r.left, r.top,
                        r.right - r.left, r.bottom - r.top, nullptr, nullptr, windows.instance, nullptr);
    if (!windows.main) return false;
    HWND w = windows.main;
    Control(w, "BUTTON", "FTP at Researcher", BS_GROUPBOX, 10, 10, 130, 180, kIdFrame);
    Control(w, "STATIC", "Server:", 0, 20, 40, 110, 20, kIdServerLabel);
    Control(w, "EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, 20, 60, 110, 20, kIdServer, WS_EX_CLIENTEDGE);
    Control(w, "STATIC", "User:", 0, 20, 90, 110, 20, kIdUserLabel);
    Control(w, "EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, 20, 110, 110, 20, kIdUser, WS_EX_CLIENTEDGE);
    Control(w, "STATIC", "Password:", 0, 20, 140, 110, 20, kIdPasswordLabel);
    Control(w, "EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD, 20, 160, 110, 20, kIdPassword,
            WS_EX_CLIENTEDGE);
    Control(w, "BUTTON", Text(kGoButton), WS_TABSTOP | BS_DEFPUSHBUTTON, 150, 10, 240, 36, kIdGo);
    Control(w, "BUTTON", Text(kCheckButton), WS_TABSTOP | BS_PUSHBUTTON, 150, 50, 240, 36, kIdCheck);
    Control(w, "BUTTON", "", BS_GROUPBOX, 150, 90, 240, 10, kIdSeparator);
    Control(w, "BUTTON", UpdateButtonText(), WS_TABSTOP | BS_PUSHBUTTON, 150, 110, 240, 36, kIdUpdate);
    Control(w, "BUTTON", Text(kSetupButton), WS_TABSTOP | BS_PUSHBUTTON, 150, 150, 240, 36, kIdSetup);
    // The status bar is created with zero size because the control places itself along the bottom
    // of its parent; SBT_TOOLTIPS enables the tooltips that SetStatus fills.
    HWND statusBar = CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE | SBT_TOOLTIPS, 0, 0, 0,
                                     0, w, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kIdStatusBar)),
                                     windows.instance, nullptr);
    // Right edges of the parts: 0 to 40 "Status:", 40 to 340 the result, 340 to 380 "Build:", and
    // the rest (-1) the build.
    int parts[] = {40, 340, 380, -1};
    SendMessageA(statusBar, SB_SETPARTS, 4, reinterpret_cast<LPARAM>(parts));
    SendMessageA(statusBar, SB_SETTEXTA, 0 | SBT_NOBORDERS, reinterpret_cast<LPARAM>("Status:"));
    SetStatus("Unchecked!");
    SendMessageA(statusBar, SB_SETTEXTA, 2 | SBT_NOBORDERS, reinterpret_cast<LPARAM>("Build:"));
    // "?" stays until WinMain calls ShowBuild after loading the settings.
    SendMessageA(statusBar, SB_SETTEXTA, 3, reinterpret_cast<LPARAM>("?"));
    ShowWindow(w, SW_SHOWNORMAL);
    UpdateWindow(w);
    // The password is the one field that is empty at every start: typing it and pressing Enter arms.
    SetFocus(GetDlgItem(w, kIdPassword));
    return true;
}

void ShowBuild(const std::string& build) {
    SendMessageA(StatusBar(), SB_SETTEXTA, 3, reinterpret_cast<LPARAM>(build.c_str()));
}

}  // namespace sandock::agent::win32
