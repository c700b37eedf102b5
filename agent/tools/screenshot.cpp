// "screenshot.exe FILE": writes a picture of the primary screen as PNG, JPEG or BMP, chosen by the
// exact lower-case extension of FILE; any other name writes nothing.
#include <windows.h>

#include <vector>

#include "sandock/agent/agent.h"
#include "stb_image_write.h"

using sandock::agent::PictureFormat;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const std::string name = sandock::agent::CommandLineArgument(GetCommandLineA(), 1);
    const PictureFormat format = sandock::agent::PictureFormatFor(name);
    if (format == PictureFormat::None) return 0;

    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    if (width <= 0 || height <= 0) return 0;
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

    // DIB rows are BGR and padded to 4 bytes; the encoders take packed RGB.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    const auto* src = static_cast<const unsigned char*>(bits);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = src + stride * y;
        unsigned char* out = rgb.data() + static_cast<size_t>(width) * 3 * y;
        for (int x = 0; x < width; ++x) {
            out[3 * x] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x];
        }
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(desktop, screen);

    switch (format) {
        case PictureFormat::Png:
            stbi_write_png(name.c_str(), width, height, 3, rgb.data(), width * 3);
            break;
        case PictureFormat::Jpeg:
            stbi_write_jpg(name.c_str(), width, height, 3, rgb.data(), 90);
            break;
        case PictureFormat::Bmp:
            stbi_write_bmp(name.c_str(), width, height, 3, rgb.data());
            break;
        case PictureFormat::None:
            break;
    }
    return 0;
}
