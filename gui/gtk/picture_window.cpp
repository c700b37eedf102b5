// The splash and About picture window.
#include "picture_window.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <cstring>

#include "pictures.h"
#include "sandock/version.h"

namespace sandock::gui {

std::string VersionText() {
    // The version macros are joined with the literal at compile time.
    return "Version " SANDOCK_VERSION " (Build " SANDOCK_GUI_BUILD ")";
}

void DrawTextLine(GdkPixbuf* picture, int x, int y, std::string_view text) {
    // Only 8-bit, four-channel pictures are drawn on; any other picture, or a null one, is left
    // unchanged.
    if (!picture || gdk_pixbuf_get_n_channels(picture) != 4 || gdk_pixbuf_get_bits_per_sample(picture) != 8)
        return;
    const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    guchar* pixels = gdk_pixbuf_get_pixels(picture);

    // Draw with cairo on a copy (cairo wants premultiplied ARGB), then copy back.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int cstride = cairo_image_surface_get_stride(surface);
    // The surface is flushed before its pixel data is written directly, as cairo requires.
    cairo_surface_flush(surface);
    for (int row = 0; row < h; ++row) {
        const guchar* src = pixels + row * stride;
        uint32_t* dst = reinterpret_cast<uint32_t*>(data + row * cstride);
        for (int col = 0; col < w; ++col) {
            uint32_t r = src[4 * col], g = src[4 * col + 1], b = src[4 * col + 2], a = src[4 * col + 3];
            // Colour is premultiplied by alpha. For example, r 200 with alpha 128 becomes
            // 200*128/255 = 100 in integer arithmetic.
            dst[col] = (a << 24) | ((r * a / 255) << 16) | ((g * a / 255) << 8) | (b * a / 255);
        }
    }
    // Tells cairo that the data was changed behind its back, before any drawing.
    cairo_surface_mark_dirty(surface);

    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans 9");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    // A white box of the text's pixel size is filled first, then the text is drawn in black from
    // the same corner.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x, y, tw, th);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_destroy(cr);
    // Flushing makes all drawing land in the data before it is copied back.
    cairo_surface_flush(surface);

    for (int row = 0; row < h; ++row) {
        guchar* dst = pixels + row * stride;
        const uint32_t* src = reinterpret_cast<const uint32_t*>(data + row * cstride);
        for (int col = 0; col < w; ++col) {
            uint32_t p = src[col], a = p >> 24;
            dst[4 * col + 3] = static_cast<guchar>(a);
            for (int k = 0; k < 3; ++k) {
                uint32_t c = (p >> (16 - 8 * k)) & 0xff;
                // Premultiplication is undone with rounding. A fully transparent pixel becomes
                // 0,0,0,0, which avoids dividing by zero.
                dst[4 * col + k] = static_cast<guchar>(a ? (c * 255 + a / 2) / a : 0);
            }
        }
    }
    cairo_surface_destroy(surface);
}

GdkPixbuf* RenderSplashPicture() {
    // A picture that fails to decode yields nullptr, and nothing is drawn.
    GdkPixbuf* decoded = LoadPicture(SplashPicture());
    if (!decoded) return nullptr;
    GdkPixbuf* picture = decoded;
    // An alpha channel is added because DrawTextLine draws only on four-channel pictures. FALSE
    // means no colour turns transparent, and the decoded copy is released. A picture that already
    // has alpha is returned as decoded.
    if (!gdk_pixbuf_get_has_alpha(decoded)) {
        picture = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
        g_object_unref(decoded);
    }
    DrawTextLine(picture, kVersionTextX, kVersionTextY, VersionText());
    return picture;
}

namespace {

// While the picture window is up, every window's input is dropped and a close request of any window
// ends an About window (the close request itself is consumed). Drawing events still reach their
// windows so everything stays painted.
struct PictureWait {
    bool closeRequested = false;
};

void PictureEventHandler(GdkEvent* event, gpointer data) {
    auto* wait = static_cast<PictureWait*>(data);
    switch (event->type) {
        case GDK_DELETE:
            // A delete event of any window only sets the flag; it is not dispatched, so no window
            // closes because of it.
            wait->closeRequested = true;
            return;
        case GDK_KEY_PRESS:
            // The keyboard closes it as its close box does.
            switch (event->key.keyval) {
                case GDK_Escape:
                case GDK_Return:
                case GDK_KP_Enter:
                case GDK_space:
                    wait->closeRequested = true;
                    break;
                default:
                    break;
            }
            return;
        case GDK_EXPOSE:
        case GDK_CONFIGURE:
        case GDK_MAP:
        case GDK_UNMAP:
        case GDK_PROPERTY_NOTIFY:
        case GDK_VISIBILITY_NOTIFY:
        case GDK_WINDOW_STATE:
        case GDK_NO_EXPOSE:
        case GDK_SETTING:
        case GDK_CLIENT_EVENT:
        case GDK_DAMAGE:
            // These events still go to GTK, so every window keeps being drawn and placed.
            gtk_main_do_event(event);
            return;
        default:
            return;  // input of every window is dropped
    }
}

void MainDoEvent(GdkEvent* event, gpointer) {
    // The standard dispatch, restored once the picture window is done.
    gtk_main_do_event(event);
}

}  // namespace

void ShowPictureWindow(PictureMode mode, int splashMs) {
    GdkPixbuf* picture = RenderSplashPicture();
    // Without a decoded picture, no window is shown and the call returns at once.
    if (!picture) return;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, mode == PictureMode::About ? "about-window" : "splash-window");
    gtk_window_set_title(GTK_WINDOW(window), "Sandock");
    gtk_window_set_default_size(GTK_WINDOW(window), kPictureWidth, kPictureHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    // The About window keeps its decorations as a utility window, while the splash is undecorated
    // and hinted as a splash screen.
    if (mode == PictureMode::About) {
        gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    } else {
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    }
    GtkWidget* image = gtk_image_new_from_pixbuf(picture);
    gtk_container_add(GTK_CONTAINER(window), image);
    gtk_widget_show_all(window);

    PictureWait wait;
    // From here until the handler is restored, every GDK event passes through PictureEventHandler
    // with `wait`.
    gdk_event_handler_set(PictureEventHandler, &wait, nullptr);
    // The deadline is in microseconds: the default 5000 ms gives 5,000,000.
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(splashMs) * 1000;
    while (true) {
        // Up to 100 pending sources are dispatched without blocking in each pass. The splash ends
        // only by time and About only on a close request, with a 1 ms sleep in between so the loop
        // does not spin.
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        if (mode == PictureMode::About && wait.closeRequested) break;
        if (mode == PictureMode::Splash && g_get_monotonic_time() >= end) break;
        g_usleep(1000);
    }
    // The standard handler is restored before the window is destroyed, so the events of its
    // destruction are dispatched normally.
    gdk_event_handler_set(MainDoEvent, nullptr, nullptr);
    gtk_widget_destroy(window);
    g_object_unref(picture);
    // A last bounded drain of up to 100 iterations lets the destruction be processed before
    // returning.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

}  // namespace sandock::gui
