// "screenshot.exe FILE": writes a picture of the primary screen as PNG, JPEG or BMP, chosen by the
// exact lower-case extension of FILE; any other name writes nothing. Only the screen copy is here; the
// decisions, the pixel conversion and the encoding are sandock/agent/screenshot.h.
#include "sandock/agent/screenshot.h"

#include <windows.h>

namespace agent = sandock::agent;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const std::optional<agent::ScreenshotRequest> request = agent::ScreenshotRequestFor(GetCommandLineA());
    if (!request) return 0;

    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (!agent::ScreenSizeUsable(width, height)) return 0;
    HWND desktop = GetDesktopWindow();
    HDC screen = GetDC(desktop);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows, as the encoders want them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits) {
        DeleteDC(memory);
        ReleaseDC(desktop, screen);
        return 0;
    }
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    GdiFlush();
    const std::vector<unsigned char> rgb =
        agent::RgbFromDib(static_cast<const unsigned char*>(bits), width, height);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(desktop, screen);

    // A picture that could not be written is missing from the results, which the worker logs; the exit
    // status stays 0 as for every other outcome.
    (void)agent::WritePicture(*request, width, height, rgb);
    return 0;
}
