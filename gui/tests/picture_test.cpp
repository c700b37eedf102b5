/*
 * Decodes the embedded splash picture and compares it with the rendered splash that carries the
 * version line. Pixels are read straight from the pixbuf memory.
 */
#include <gtest/gtest.h>

#include "picture_window.h"
#include "pictures.h"

using namespace sandock::gui;

namespace {

struct Pixel {
    int r, g, b, a;
};
// The pixel address is y * rowstride plus x * channel count. A picture without an alpha channel
// reports every pixel as opaque, 255.
Pixel At(GdkPixbuf* p, int x, int y) {
    const guchar* px =
        gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
    return {px[0], px[1], px[2], gdk_pixbuf_get_n_channels(p) == 4 ? px[3] : 255};
}

}  // namespace

TEST(Picture, EmbeddedPictureDecodesWithItsSize) {
    GdkPixbuf* splash = LoadPicture(SplashPicture());
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(splash), 609);
    EXPECT_EQ(gdk_pixbuf_get_height(splash), 382);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(splash));
    g_object_unref(splash);

    static const unsigned char junk[] = {1, 2, 3, 4};
    // Bytes that are no picture make LoadPicture return nullptr.
    EXPECT_EQ(LoadPicture(Picture{junk, sizeof junk}), nullptr);
}

TEST(Picture, VersionLineIsBlackOnWhiteAtItsPlaceAndTheRestIsUntouched) {
    EXPECT_EQ(VersionText(), "Version 2.1 (Build 78)");
    GdkPixbuf* plain = LoadPicture(SplashPicture());
    GdkPixbuf* drawn = RenderSplashPicture();
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(drawn, nullptr);
    int white = 0, dark = 0;
    // The box scanned spans x 10 to 129 and y 354 to 367, 120 x 14 = 1680 pixels. More than 200
    // white and more than 40 dark ones show both the background and the text are there.
    for (int y = 354; y < 368; ++y) {
        for (int x = 10; x < 130; ++x) {
            Pixel p = At(drawn, x, y);
            if (p.r == 255 && p.g == 255 && p.b == 255) ++white;
            if (p.r < 80 && p.g < 80 && p.b < 80) ++dark;
        }
    }
    EXPECT_GT(white, 200);
    EXPECT_GT(dark, 40);
    // The top left corner of the text box is background white; above and left of it nothing changed.
    Pixel corner = At(drawn, 10, 354);
    EXPECT_EQ(corner.r + corner.g + corner.b, 3 * 255);
    // The points lie just left of the box (x 9), just above it (y 353) and far from it. All must
    // match the undrawn picture.
    for (auto [x, y] : {std::pair{9, 360}, {50, 353}, {300, 100}, {600, 20}}) {
        Pixel a = At(plain, x, y), b = At(drawn, x, y);
        EXPECT_EQ(a.r, b.r);
        EXPECT_EQ(a.g, b.g);
        EXPECT_EQ(a.b, b.b);
    }
    g_object_unref(plain);
    g_object_unref(drawn);
}
