// screenshot.exe's logic on Linux: the request from the command line, the conversion of a screen copy
// and real pictures written by the encoders it uses.
#include "sandock/agent/screenshot.h"

#include <gtest/gtest.h>

#include "stb_image.h"
#include "test_support.h"

using namespace sandock::agent;
using sandock::test::ReadFile;
using sandock::test::TempDir;

// Each command line either gives the expected file and format or no request at all: the first
// argument after the program name is used, quotes group words with spaces, and later arguments are
// ignored.
TEST(ScreenshotRequest, TheFirstArgumentNamesFileAndFormat) {
    struct Case {
        const char* commandLine;
        std::optional<ScreenshotRequest> expected;
    };
    const Case cases[] = {
        {"screenshot.exe shot.png", ScreenshotRequest{"shot.png", PictureFormat::Png}},
        {"\"C:\\a b\\screenshot.exe\" \"my shot.jpeg\"",
         ScreenshotRequest{"my shot.jpeg", PictureFormat::Jpeg}},
        {"screenshot.exe shot.bmp ignored.png", ScreenshotRequest{"shot.bmp", PictureFormat::Bmp}},
        {"screenshot.exe SHOT.PNG", std::nullopt},  // the extension is matched exactly
        {"screenshot.exe shot.gif", std::nullopt},
        {"screenshot.exe", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto request = ScreenshotRequestFor(c.commandLine);
        // An ASSERT ends the whole test on a mismatch, so the dereferences below never reach an
        // empty expected optional.
        ASSERT_EQ(request.has_value(), c.expected.has_value()) << c.commandLine;
        if (!request) continue;
        EXPECT_EQ(request->file, c.expected->file) << c.commandLine;
        EXPECT_EQ(request->format, c.expected->format) << c.commandLine;
    }
}

// A zero or negative side is unusable. A row holds three bytes a pixel rounded up to a multiple of
// four: width 1 gives 3 bytes, padded to 4; width 5 gives 15, padded to 16; width 4 needs no
// padding.
TEST(ScreenshotPixels, PaddedBgrRowsBecomePackedRgb) {
    EXPECT_FALSE(ScreenSizeUsable(0, 600));
    EXPECT_FALSE(ScreenSizeUsable(800, -1));
    EXPECT_TRUE(ScreenSizeUsable(1, 1));
    EXPECT_EQ(DibRowBytes(1), 4u);
    EXPECT_EQ(DibRowBytes(4), 12u);
    EXPECT_EQ(DibRowBytes(5), 16u);

    // Two rows of two pixels: 6 bytes of BGR and 2 bytes of padding a row.
    const unsigned char dib[] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
    // Each pixel's three bytes are reversed from BGR to RGB and the two 0xEE padding bytes of each
    // row are dropped, so 16 bytes become 12.
    const std::vector<unsigned char> expected{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10};
    EXPECT_EQ(RgbFromDib(dib, 2, 2), expected);
}

TEST(ScreenshotPicture, EachFormatWritesItsFileAndPngKeepsThePixels) {
    TempDir dir;
    const int width = 3, height = 2;
    std::vector<unsigned char> rgb;
    // The values i*13 run from 0 to 221 and are all distinct, so a swapped channel or row would
    // show in the decoded comparison.
    for (int i = 0; i < width * height * 3; ++i) rgb.push_back(static_cast<unsigned char>(i * 13));
    struct Case {
        const char* name;
        PictureFormat format;
        std::string magic;
    };
    const Case cases[] = {
        {"shot.png", PictureFormat::Png, "\x89PNG"},
        {"shot.jpg", PictureFormat::Jpeg, "\xFF\xD8\xFF"},
        {"shot.bmp", PictureFormat::Bmp, "BM"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path() + c.name;
        ASSERT_TRUE(WritePicture({path, c.format}, width, height, rgb)) << c.name;
        // Only the leading signature bytes are compared for every format; the pixels are checked
        // for PNG alone, as JPEG is lossy.
        EXPECT_EQ(ReadFile(path).substr(0, c.magic.size()), c.magic) << c.name;
    }

    int w = 0, h = 0, channels = 0;
    // Requesting 3 channels makes the decoded buffer packed RGB like the input, whatever the PNG
    // stores; it must be released with stbi_image_free.
    unsigned char* decoded = stbi_load((dir.path() + "shot.png").c_str(), &w, &h, &channels, 3);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_EQ(std::vector<unsigned char>(decoded, decoded + rgb.size()), rgb);
    stbi_image_free(decoded);
}

TEST(ScreenshotPicture, WhatCannotBeWrittenIsFalse) {
    TempDir dir;
    const std::vector<unsigned char> rgb(2 * 2 * 3, 0x80);
    // Three failures: a directory that does not exist, the None format, and 12 bytes of pixels
    // where 3x2 needs 18.
    EXPECT_FALSE(WritePicture({dir.path() + "missing/shot.png", PictureFormat::Png}, 2, 2, rgb));
    EXPECT_FALSE(WritePicture({dir.path() + "shot.png", PictureFormat::None}, 2, 2, rgb));
    EXPECT_FALSE(WritePicture({dir.path() + "short.png", PictureFormat::Png}, 3, 2, rgb));  // too few pixels
    // The short buffer is refused before any file is created.
    EXPECT_FALSE(sandock::test::FileExists(dir.path() + "short.png"));
}
