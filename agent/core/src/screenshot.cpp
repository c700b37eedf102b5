/*
 * Turns a screenshot command line into a target file and picture format, and writes a captured
 * picture there. The format comes from the file name's extension; a name whose extension is not
 * png, jpg, jpeg or bmp yields no request at all. Captured rows in 24-bit DIB layout (blue, green,
 * red, each row padded to four bytes) are repacked into tight red-green-blue rows. The result is
 * written through stb_image_write as PNG, JPEG or BMP.
 */
#include "sandock/agent/screenshot.h"

#include "stb_image_write.h"

namespace sandock::agent {

std::optional<ScreenshotRequest> ScreenshotRequestFor(std::string_view commandLine) {
    // The file is the command line's argument at index 1, split and unquoted by
    // CommandLineArgument.
    ScreenshotRequest request{CommandLineArgument(commandLine, 1), PictureFormat::None};
    request.format = PictureFormatFor(request.file);
    if (request.format == PictureFormat::None) return std::nullopt;
    return request;
}

bool ScreenSizeUsable(int width, int height) {
    return width > 0 && height > 0;
}

size_t DibRowBytes(int width) {
    // Each row is rounded up to a multiple of four bytes. For example width 3 needs 9 bytes and
    // gets a stride of 12, while width 4 needs exactly 12.
    return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
}

std::vector<unsigned char> RgbFromDib(const unsigned char* bits, int width, int height) {
    const size_t stride = DibRowBytes(width);
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    std::vector<unsigned char> rgb(rowBytes * static_cast<size_t>(height));
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        const unsigned char* row = bits + stride * y;
        unsigned char* out = rgb.data() + rowBytes * y;
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
            // The first and third bytes of each pixel are swapped, turning blue-green-red into
            // red-green-blue; the padding at the end of each row is skipped.
            out[3 * x] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x];
        }
    }
    return rgb;
}

bool WritePicture(const ScreenshotRequest& request, int width, int height,
                  const std::vector<unsigned char>& rgb) {
    // The buffer must hold exactly width * height * 3 bytes, so a writer never reads past it.
    if (!ScreenSizeUsable(width, height) || rgb.size() != static_cast<size_t>(width) * height * 3)
        return false;
    const char* name = request.file.c_str();
    switch (request.format) {
        case PictureFormat::Png:
            return stbi_write_png(name, width, height, 3, rgb.data(), width * 3) != 0;
        case PictureFormat::Jpeg:
            return stbi_write_jpg(name, width, height, 3, rgb.data(), kJpegQuality) != 0;
        case PictureFormat::Bmp:
            return stbi_write_bmp(name, width, height, 3, rgb.data()) != 0;
        case PictureFormat::None:
            break;
    }
    return false;
}

}  // namespace sandock::agent
