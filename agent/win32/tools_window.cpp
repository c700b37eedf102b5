// The tools window ("Setup"): the analysis tools the agent knows, green where installed; a double click
// offers the tool's download page.
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>

#include "proband_windows.h"

namespace sandock::agent::win32 {

namespace {

// Window procedure of the tools window. Closing goes through CloseToolsWindow so the main window
// comes back. Notifications from the kIdToolList list colour its rows and handle double clicks.
// Every other message, and every unhandled notification, falls through to DefWindowProcA.
LRESULT CALLBACK ToolsProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CLOSE:
            CloseToolsWindow();
            return 0;
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            // Notifications from any other control, such as the static texts created with id -1,
            // fall through to the default handling.
            if (header->idFrom != kIdToolList) break;
            if (header->code == NM_CUSTOMDRAW) {
                auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(lParam);
                // Returning CDRF_NOTIFYITEMDRAW at the prepaint stage is what makes the list send
                // the per-row CDDS_ITEMPREPAINT handled below.
                if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
                if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
                    const size_t row = draw->nmcd.dwItemSpec;
                    const auto& tools = windows.agent->Tools();
                    // Rows are matched to Tools() by index, because OpenToolsWindow inserts them
                    // in that order. A row outside the vector, such as row 5 of 5 entries, is
                    // drawn black instead of being read.
                    draw->clrText =
                        row < tools.size() && tools[row].installed ? RGB(0, 150, 0) : RGB(0, 0, 0);
                    return CDRF_DODEFAULT;
                }
            } else if (header->code == NM_DBLCLK) {
                // iItem is -1 when the double click hits no row, and the range check below then
                // returns without doing anything.
                const int row = reinterpret_cast<NMITEMACTIVATE*>(lParam)->iItem;
                const auto& tools = windows.agent->Tools();
                if (row < 0 || static_cast<size_t>(row) >= tools.size()) return 0;
                const std::string address = tools[static_cast<size_t>(row)].download;
                // An address starting with "data:" is never offered, and the double click is
                // swallowed.
                if (address.rfind("data:", 0) == 0) return 0;
                if (MessageBoxA(window, DownloadMessage(address, windows.agent->WorkDirectory()).c_str(),
                                Text(kTitle).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES) {
                    // The tools window closes before the browser opens, so the main window is
                    // shown again behind the browser.
                    CloseToolsWindow();
                    OpenInBrowser(address);
                }
                return 0;
            }
            break;
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

void RegisterToolsWindowClass() {
    RegisterWindowClass(kToolsClass, ToolsProc);
}

// The main window is shown and activated before the tools window is destroyed. Resetting the
// handle lets OpenToolsWindow create a new window, and a second call only re-shows the main
// window.
void CloseToolsWindow() {
    ShowWindow(windows.main, SW_SHOW);
    SetActiveWindow(windows.main);
    if (windows.tools) DestroyWindow(windows.tools);
    windows.tools = nullptr;
}

void OpenToolsWindow() {
    // Only one tools window exists at a time; a call while it is open does nothing.
    if (windows.tools) return;
    const DWORD style = WS_CAPTION | WS_SYSMENU;
    RECT r;
    // 400 by 224 is the client area. CenterRect grows it by the caption frame and centres it on
    // the screen.
    CenterRect(400, 224, style, 0, r);
    windows.tools =
        CreateWindowExA(0, kToolsClass, Text(kTitle).c_str(), style, r.left, r.top, r.right - r.left,
                        r.bottom - r.top, nullptr, nullptr, windows.instance, nullptr);
    if (!windows.tools) return;
    Control(windows.tools, "STATIC", Text(kToolsHint), 0, 10, 10, 380, 20, -1);
    HWND toolList =
        Control(windows.tools, WC_LISTVIEWA, "", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | WS_BORDER,
                10, 30, 380, 170, kIdToolList);
    ListView_SetExtendedListViewStyle(toolList, LVS_EX_FULLROWSELECT);
    Control(windows.tools, "STATIC", Text(kToolsLegend), 0, 10, 200, 380, 20, -1);
    const char* titles[] = {"Tool", "Category", "Source"};
    const int widths[] = {100, 120, 140};
    for (int i = 0; i < 3; ++i) {
        LVCOLUMNA column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = const_cast<char*>(titles[i]);
        column.cx = widths[i];
        SendMessageA(toolList, LVM_INSERTCOLUMNA, i, reinterpret_cast<LPARAM>(&column));
    }
    // The tools window is shown and made topmost before the main window is hidden.
    // CloseToolsWindow reverses this.
    ShowWindow(windows.tools, SW_SHOWNORMAL);
    ShowWindow(windows.main, SW_HIDE);
    SetWindowPos(windows.tools, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    int row = 0;
    // Entries are walked in Tools() order with row counting from 0, so row i is entry i, which is
    // what the custom-draw and double-click handlers rely on. ToolInstalled gets each entry by
    // reference before its row is added.
    for (ToolEntry& entry : windows.agent->Tools()) {
        windows.agent->ToolInstalled(entry);
        LVITEMA item{};
        item.mask = LVIF_TEXT;
        item.iItem = row;
        item.pszText = entry.tool.data();
        // LVM_INSERTITEMA creates the row with the first column. The same item struct is then
        // reused for subitems 1 and 2, changing only iSubItem and pszText.
        SendMessageA(toolList, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
        item.iSubItem = 1;
        item.pszText = entry.category.data();
        SendMessageA(toolList, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
        item.iSubItem = 2;
        item.pszText = entry.source.data();
        SendMessageA(toolList, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
        ++row;
    }
}

}  // namespace sandock::agent::win32
