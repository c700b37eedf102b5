// The PNG pictures embedded into sandock-gui, decoded with gdk-pixbuf.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>

namespace sandock::gui {

struct Picture {
    const unsigned char* data;
    size_t size;
};

Picture PreviewIconPicture();
Picture MatchIconPicture();
Picture NotMatchIconPicture();
Picture AppIconPicture();
Picture SplashPicture();  // 609 x 382

// A new pixbuf (unref it), or nullptr when the bytes do not decode.
GdkPixbuf* LoadPicture(const Picture& picture);

}  // namespace sandock::gui
