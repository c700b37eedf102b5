// The start picture: the embedded picture with the version line, shown for five seconds before the
// main window.
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>

#include <algorithm>

#include "proband_windows.h"
#include "resources.h"
#include "stb_image.h"

namespace sandock::agent::win32 {

namespace {

// Painting copies the 609x382 bitmap kept in the window's user data onto the window; every other
// message goes to DefWindowProcA.
LRESULT CALLBACK SplashProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        HDC memory = CreateCompatibleDC(dc);
        // The picture travels with the window: a window procedure has no other context.
        auto bitmap = reinterpret_cast<HBITMAP>(GetWindowLongPtrA(window, GWLP_USERDATA));
        HGDIOBJ old = SelectObject(memory, bitmap);
        BitBlt(dc, 0, 0, 609, 382, memory, 0, 0, SRCCOPY);
        SelectObject(memory, old);
        DeleteDC(memory);
        EndPaint(window, &ps);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// The result is a 32-bit top-down DIB, white, with the decoded picture's top-left corner copied in
// and the version line drawn over it; it is null only if the DIB cannot be created.
HBITMAP LoadStartPicture() {
    const int width = 609, height = 382;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel rows are always width*4 bytes with no padding, so the offset of a pixel
    // is (y*width+x)*4.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    auto* out = static_cast<unsigned char*>(bits);
    // The white fill shows wherever the picture is missing, cannot be decoded or is smaller, and
    // sets the fourth byte of each pixel to 255.
    std::fill(out, out + width * height * 4, 255);
    HRSRC res = FindResourceA(windows.instance, MAKEINTRESOURCEA(IDR_START_PICTURE), MAKEINTRESOURCEA(10));
    HGLOBAL data = res ? LoadResource(windows.instance, res) : nullptr;
    if (data) {
        int w = 0, h = 0, channels = 0;
        unsigned char* pixels = stbi_load_from_memory(static_cast<const stbi_uc*>(LockResource(data)),
                                                      static_cast<int>(SizeofResource(windows.instance, res)),
                                                      &w, &h, &channels, 3);
        if (pixels) {
            // A larger picture is cropped to 609x382; a smaller one leaves white margins on the
            // right and bottom.
            for (int y = 0; y < height && y < h; ++y)
                for (int x = 0; x < width && x < w; ++x) {
                    const unsigned char* p = pixels + (static_cast<size_t>(y) * w + x) * 3;
                    unsigned char* q = out + (static_cast<size_t>(y) * width + x) * 4;
                    // The DIB stores blue, green, red, so the decoded RGB bytes are swapped into
                    // that order.
                    q[0] = p[2];
                    q[1] = p[1];
                    q[2] = p[0];
                }
            stbi_image_free(pixels);
        }
    }
    HDC memory = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(memory, bitmap);
    HGDIOBJ oldFont = SelectObject(memory, GetStockObject(DEFAULT_GUI_FONT));
    SetTextColor(memory, RGB(0, 0, 0));
    SetBkColor(memory, RGB(255, 255, 255));
    // With an opaque white background the version line is drawn on its own white box, readable
    // over any picture.
    SetBkMode(memory, OPAQUE);
    const std::string text = StartPictureText();
    // The text starts at y 354, near the bottom of the 382-pixel-high picture.
    TextOutA(memory, 10, 354, text.c_str(), static_cast<int>(text.size()));
    SelectObject(memory, oldFont);
    SelectObject(memory, old);
    DeleteDC(memory);
    return bitmap;
}

}  // namespace

void ShowStartPicture() {
    HBITMAP bitmap = LoadStartPicture();
    if (!bitmap) return;
    WNDCLASSA wc{};
    wc.lpfnWndProc = SplashProc;
    wc.hInstance = windows.instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kSplashClass;
    RegisterClassA(&wc);
    RECT r;
    CenterRect(609, 382, WS_POPUP, WS_EX_TOPMOST | WS_EX_TOOLWINDOW, r);
    HWND window =
        CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kSplashClass, "", WS_POPUP, r.left, r.top,
                        r.right - r.left, r.bottom - r.top, nullptr, nullptr, windows.instance, nullptr);
    if (window) {
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(bitmap));
        ShowWindow(window, SW_SHOWNORMAL);
        UpdateWindow(window);
        const DWORD start = GetTickCount();
        // Each pass waits for input or for the rest of the five seconds and then dispatches
        // everything queued, so the window can paint; elapsed is recomputed from the tick count,
        // and unsigned subtraction survives its wraparound. After 3200 ms the wait is at most 1800
        // ms.
        for (DWORD elapsed = 0; elapsed < 5000; elapsed = GetTickCount() - start) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000 - elapsed, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
        DestroyWindow(window);
    }
    // The bitmap is deleted only after the window is gone, because SplashProc reads it while
    // painting.
    DeleteObject(bitmap);
}

}  // namespace sandock::agent::win32
