// Counts clearly coloured pixels in a rectangle of a PNG (the window tests' screenshots):
//   sandock-gui-colours FILE X Y W H   prints "red green white dark"
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

// Exits with 2 on a wrong argument count and with 1 when the image cannot be loaded; numbers are
// read with atoi, so a non-number becomes 0.
int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s FILE X Y W H\n", argv[0]);
        return 2;
    }
    GdkPixbuf* p = gdk_pixbuf_new_from_file(argv[1], nullptr);
    if (!p) return 1;
    const int x0 = std::atoi(argv[2]), y0 = std::atoi(argv[3]), w = std::atoi(argv[4]),
              h = std::atoi(argv[5]);
    const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
    const int pw = gdk_pixbuf_get_width(p), ph = gdk_pixbuf_get_height(p);
    const guchar* px = gdk_pixbuf_get_pixels(p);
    long red = 0, green = 0, white = 0, dark = 0;
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            // Pixels of the rectangle that fall outside the image are skipped, so the rectangle
            // may overhang the edges.
            if (x < 0 || y < 0 || x >= pw || y >= ph) continue;
            // Rows are rowstride bytes apart and pixels are n channels wide; only the first three
            // channels are read.
            const guchar* c = px + y * stride + x * n;
            // A pixel may count in one class or in none; only exactly 255 in all three channels
            // counts as white.
            if (c[0] > 180 && c[1] < 90 && c[2] < 90) ++red;
            if (c[1] > 180 && c[0] < 90 && c[2] < 90) ++green;
            if (c[0] == 255 && c[1] == 255 && c[2] == 255) ++white;
            if (c[0] < 80 && c[1] < 80 && c[2] < 80) ++dark;
        }
    }
    std::printf("%ld %ld %ld %ld\n", red, green, white, dark);
    g_object_unref(p);
    return 0;
}
