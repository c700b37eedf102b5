// What screenshot.exe decides and computes around its Win32 calls: which file it writes in which
// format, the conversion of a screen copy into packed RGB rows and the encoding of the picture.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/agent/agent.h"

namespace sandock::agent {

struct ScreenshotRequest {
    std::string file;  // as given: relative names land in the working directory
    PictureFormat format;
};

// The picture the program's command line asks for: its first argument, by the exact lower-case
// extension; nullopt when that names no picture format (nothing is written then).
std::optional<ScreenshotRequest> ScreenshotRequestFor(std::string_view commandLine);

// Whether a screen of this size can be copied (the system reports 0 without a desktop).
bool ScreenSizeUsable(int width, int height);

// Bytes from one row of a 24-bit device-independent bitmap to the next: rows are padded to 4 bytes.
size_t DibRowBytes(int width);

// The packed RGB rows the encoders take, from the top-down BGR rows of a 24-bit bitmap
// (height rows of DibRowBytes(width) bytes).
std::vector<unsigned char> RgbFromDib(const unsigned char* bits, int width, int height);

// The quality a JPEG screenshot is written with.
inline constexpr int kJpegQuality = 90;

// Writes packed RGB rows in the request's format; false when the file could not be written.
[[nodiscard]] bool WritePicture(const ScreenshotRequest& request, int width, int height,
                                const std::vector<unsigned char>& rgb);

}  // namespace sandock::agent
