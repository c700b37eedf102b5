/*
 * Decodes an embedded PNG byte block into a new GdkPixbuf through a PNG loader, and returns
 * nullptr when the loader cannot be made or the bytes do not decode.
 */
#include "pictures.h"

namespace sandock::gui {

GdkPixbuf* LoadPicture(const Picture& picture) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* result = nullptr;
    if (gdk_pixbuf_loader_write(loader, picture.data, picture.size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        result = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns its pixbuf, so a reference is taken before the loader is released; the
        // caller then holds the only one.
        if (result) g_object_ref(result);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return result;
}

}  // namespace sandock::gui
