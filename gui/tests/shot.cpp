// Saves a PNG of the X screen, or of one top-level window found by its title: the screenshots of the
// user documentation and a debugging aid of the window tests.
//   sandock-gui-shot OUTPUT.png [WINDOW-TITLE-PREFIX]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

// Searches depth first from w for the first window whose name starts with prefix, testing a window
// before its children. Returns 0 when nothing matches or a tree query fails. An empty prefix
// matches the first named window.
static Window FindByTitle(Display* dpy, Window w, const char* prefix) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        bool hit = std::strncmp(name, prefix, std::strlen(prefix)) == 0;
        XFree(name);
        if (hit) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    // The loop stops at the first hit, so earlier siblings and their subtrees win.
    for (unsigned int i = 0; i < n && !found; ++i) found = FindByTitle(dpy, children[i], prefix);
    if (children) XFree(children);
    return found;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png [WINDOW-TITLE-PREFIX]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    GdkWindow* root = gdk_get_default_root_window();
    int x = 0, y = 0, w = 0, h = 0;
    // The default area is the whole root window; a title argument narrows it to that window.
    gdk_drawable_get_size(root, &w, &h);
    if (argc > 2) {
        Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        Window win = FindByTitle(dpy, DefaultRootWindow(dpy), argv[2]);
        if (!win) {
            std::fprintf(stderr, "no window titled '%s...'\n", argv[2]);
            return 1;
        }
        XWindowAttributes a;
        XGetWindowAttributes(dpy, win, &a);
        Window child;
        // The attributes give a position relative to the parent, so the window's origin is
        // translated to root coordinates to cut the right rectangle from the root drawable.
        XTranslateCoordinates(dpy, win, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        w = a.width;
        h = a.height;
    }
    // Copies a rectangle of the screen, so anything covering the window is captured as well.
    GdkPixbuf* pb = gdk_pixbuf_get_from_drawable(nullptr, root, nullptr, x, y, 0, 0, w, h);
    if (!pb || !gdk_pixbuf_save(pb, argv[1], "png", nullptr, NULL)) {
        std::fprintf(stderr, "cannot save %s\n", argv[1]);
        return 1;
    }
    g_object_unref(pb);
    return 0;
}
