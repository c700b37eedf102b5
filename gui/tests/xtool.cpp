// X helper of the window tests and the documentation screenshots:
//   sandock-gui-xtool shot OUTPUT.png [WINDOW-TITLE-PREFIX]   PNG of the screen or of one window
//   sandock-gui-xtool close WINDOW-TITLE-PREFIX                 the close box: WM_DELETE_WINDOW request
//   sandock-gui-xtool geometry WINDOW-TITLE-PREFIX              "x y width height" of the window's inside
// A title given as "=TITLE" must match exactly.
// Under Xvfb there is no window manager, so the close request is sent the way a manager sends it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

// A title starting with "=" must match exactly; otherwise it is a prefix.
static Window FindByTitle(Display* dpy, Window w, const char* prefix) {
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        bool hit = prefix[0] == '=' ? std::strcmp(name, prefix + 1) == 0
                                    : std::strncmp(name, prefix, std::strlen(prefix)) == 0;
        XFree(name);
        XWindowAttributes a;
        if (hit && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = FindByTitle(dpy, children[i], prefix);
    if (children) XFree(children);
    return found;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s shot OUTPUT.png [TITLE] | close TITLE | geometry TITLE\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const std::string cmd = argv[1];
    const char* title = cmd == "shot" ? (argc > 3 ? argv[3] : nullptr) : argv[2];
    Window win = 0;
    if (title) {
        win = FindByTitle(dpy, DefaultRootWindow(dpy), title);
        if (!win) {
            std::fprintf(stderr, "no window titled '%s...'\n", title);
            return 1;
        }
    }
    int x = 0, y = 0, w = 0, h = 0;
    if (win) {
        XWindowAttributes a;
        XGetWindowAttributes(dpy, win, &a);
        Window child;
        XTranslateCoordinates(dpy, win, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        w = a.width;
        h = a.height;
    }
    if (cmd == "geometry") {
        std::printf("%d %d %d %d\n", x, y, w, h);
        return 0;
    }
    if (cmd == "close") {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = win;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        if (!XSendEvent(dpy, win, False, NoEventMask, &ev)) {
            std::fprintf(stderr, "cannot send the close request to '%s'\n", title);
            return 1;
        }
        // A round trip, not a flush: a client that ends right after flushing can lose its last request,
        // because a busy X server may see the closed connection before it reads the request.
        XSync(dpy, False);
        return 0;
    }
    if (cmd == "shot") {
        GdkWindow* root = gdk_get_default_root_window();
        if (!win) gdk_drawable_get_size(root, &w, &h);
        GdkPixbuf* pb = gdk_pixbuf_get_from_drawable(nullptr, root, nullptr, x, y, 0, 0, w, h);
        if (!pb || !gdk_pixbuf_save(pb, argv[2], "png", nullptr, NULL)) {
            std::fprintf(stderr, "cannot save %s\n", argv[2]);
            return 1;
        }
        g_object_unref(pb);
        return 0;
    }
    std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
}
