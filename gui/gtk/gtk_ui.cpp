#include "gtk_ui.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cstring>

#include "../src/requester.h"
#include "pictures.h"
#include "sandock/version.h"

namespace sandock::gui {

namespace {

GtkUi* g_ui = nullptr;

const char* kIdKey = "sandock-id";

ControlId IdOf(gpointer obj) {
    return static_cast<ControlId>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(obj), kIdKey)) - 1);
}
void SetId(GtkWidget* w, ControlId c) {
    g_object_set_data(G_OBJECT(w), kIdKey, GINT_TO_POINTER(static_cast<int>(c) + 1));
}

void PushControl(gpointer obj, ControlEvent sub, int row = -1) {
    if (!g_ui || g_ui->Quiet()) return;
    Event e;
    e.kind = EventKind::Control;
    const ControlId c = IdOf(obj);
    e.control = c;
    e.window = Def(c).window;
    e.sub = sub;
    e.row = row;
    g_ui->Push(e);
}

void OnChanged(GtkWidget* w, gpointer) {
    PushControl(w, ControlEvent::Changed);
}
void OnClicked(GtkWidget* w, gpointer) {
    PushControl(w, ControlEvent::Clicked);
}
void OnBufferChanged(GtkTextBuffer* b, gpointer) {
    PushControl(b, ControlEvent::Changed);
}
void OnSelection(GtkTreeSelection* s, gpointer) {
    PushControl(s, ControlEvent::RowSelected);
}
void OnRowActivated(GtkTreeView* v, GtkTreePath*, GtkTreeViewColumn*, gpointer) {
    PushControl(v, ControlEvent::RowActivated);
}
gboolean OnFocusOut(GtkWidget* w, GdkEventFocus*, gpointer) {
    PushControl(w, ControlEvent::FocusOut);
    return FALSE;
}

void OnToggled(GtkCellRendererToggle* cell, gchar* path, gpointer data) {
    GtkListStore* store = GTK_LIST_STORE(data);
    GtkTreeIter it;
    if (!gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(store), &it, path)) return;
    gboolean on = FALSE;
    gtk_tree_model_get(GTK_TREE_MODEL(store), &it, 0, &on, -1);
    gtk_list_store_set(store, &it, 0, !on, -1);
    PushControl(cell, ControlEvent::RowToggled, atoi(path));
}

// Numeric entries accept typed digits only.
void OnDigitsOnly(GtkEditable* editable, gchar* text, gint length, gint*, gpointer) {
    if (g_ui && g_ui->Quiet()) return;
    for (gint i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            g_signal_stop_emission_by_name(editable, "insert-text");
            gdk_beep();
            return;
        }
    }
}

gboolean OnDelete(GtkWidget* w, GdkEvent*, gpointer data) {
    // While the About window waits, a close request of any window ends that wait.
    if (g_ui && g_ui->pictureMode) {
        g_ui->pictureCloseRequested = true;
        return TRUE;
    }
    if (g_ui && !g_ui->Quiet()) {
        Event e;
        e.kind = EventKind::CloseWindow;
        e.window = static_cast<WindowId>(GPOINTER_TO_INT(data));
        g_ui->Push(e);
    }
    (void)w;
    return TRUE;  // windows are only hidden or closed by the loop
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    static int last[2][2] = {{0, 0}, {0, 0}};
    const int w = GPOINTER_TO_INT(data);
    if (ev->width != last[w][0] || ev->height != last[w][1]) {
        last[w][0] = ev->width;
        last[w][1] = ev->height;
        if (g_ui && !g_ui->Quiet()) {
            Event e;
            e.kind = EventKind::Window;
            e.window = static_cast<WindowId>(w);
            e.windowSub = WindowEvent::Resized;
            g_ui->Push(e);
        }
    }
    return FALSE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    if (!g_ui || g_ui->Quiet()) return FALSE;
    Event e;
    e.kind = EventKind::Window;
    e.window = static_cast<WindowId>(GPOINTER_TO_INT(data));
    if (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED)
        e.windowSub = WindowEvent::Minimized;
    else if (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED)
        e.windowSub = WindowEvent::Maximized;
    else
        e.windowSub = WindowEvent::Restored;
    g_ui->Push(e);
    return FALSE;
}

gboolean OnFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
    if (!g_ui || g_ui->Quiet()) return FALSE;
    Event e;
    e.kind = EventKind::Window;
    e.window = static_cast<WindowId>(GPOINTER_TO_INT(data));
    e.windowSub = WindowEvent::Activated;
    g_ui->Push(e);
    return FALSE;
}

gboolean OnKey(GtkWidget*, GdkEventKey* ev, gpointer) {
    if (ev->keyval == GDK_F1 && g_ui && !g_ui->Quiet()) {
        Event e;
        e.kind = EventKind::Shortcut;
        e.window = WindowId::Config;
        g_ui->Push(e);
        return TRUE;
    }
    return FALSE;
}

void OnMenu(GtkMenuItem* item, gpointer data) {
    if (!g_ui || g_ui->Quiet()) return;
    (void)item;
    Event e;
    e.kind = EventKind::Menu;
    e.menu = static_cast<MenuId>(GPOINTER_TO_INT(data));
    g_ui->Push(e);
}

gboolean OnTimer(gpointer) {
    if (g_ui && !g_ui->Quiet()) {
        Event e;
        e.kind = EventKind::Timer;
        g_ui->Push(e);
    }
    return TRUE;
}

gboolean OnStripExpose(GtkWidget* w, GdkEventExpose*, gpointer) {
    if (!g_ui) return FALSE;
    const StripPaint& s = g_ui->strip();
    if (!s.painted || s.width <= 0) return TRUE;
    cairo_t* cr = gdk_cairo_create(w->window);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, s.whiteWidth, s.height);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 128 / 255.0, 128 / 255.0, 128 / 255.0);
    cairo_rectangle(cr, s.greyX - s.x, 0, s.greyWidth, s.height);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 64 / 255.0, 64 / 255.0, 64 / 255.0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 0.5, 0.5, s.width - 1, s.height - 1);
    cairo_stroke(cr);
    cairo_destroy(cr);
    return TRUE;
}

std::string Utf8(const gchar* s) {
    return s ? std::string(s) : std::string();
}

bool IsSmallButton(const ControlDef& s) {
    return s.kind == Kind::ImageButton || (s.kind == Kind::Button && s.text == "...");
}

}  // namespace

struct GtkUi::Programmatic {
    explicit Programmatic(GtkUi& ui) : ui_(ui) { ++ui_.programmatic_; }
    ~Programmatic() { --ui_.programmatic_; }
    GtkUi& ui_;
};

void ApplyResourceText() {
    // A fixed 96 dpi and font size: the layout is in pixels and must not follow the desktop's settings.
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024, "gtk-font-name", "Sans 9", NULL);
    std::string rc =
        "style \"sandock\" { font_name = \"Sans 9\" }\n"
        "class \"GtkWidget\" style \"sandock\"\n"
        "style \"sandock-small\" {\n"
        "  xthickness = 1\n  ythickness = 1\n"
        "  GtkButton::inner-border = { 0, 0, 0, 0 }\n"
        "  GtkButton::default-border = { 0, 0, 0, 0 }\n"
        "  GtkButton::default-outside-border = { 0, 0, 0, 0 }\n"
        "  GtkButton::focus-padding = 0\n  GtkWidget::focus-line-width = 0\n  GtkWidget::focus-padding = 0\n"
        "}\n"
        "style \"sandock-entry\" { xthickness = 2 ythickness = 2 GtkEntry::inner-border = { 2, 2, 1, 1 } }\n"
        "class \"GtkEntry\" style \"sandock-entry\"\n";
    for (const ControlDef& s : Layout())
        if (IsSmallButton(s)) rc += "widget \"*." + std::string(s.name) + "\" style \"sandock-small\"\n";
    gtk_rc_parse_string(rc.c_str());
}

GtkUi::GtkUi()
    : outer_(static_cast<size_t>(ControlId::Count), nullptr),
      inner_(static_cast<size_t>(ControlId::Count), nullptr) {
    g_ui = this;
}

GtkUi::~GtkUi() {
    if (timer_) g_source_remove(timer_);
    g_ui = nullptr;
}

void GtkUi::Push(const Event& e) {
    queue_.push_back(e);
}

GtkWidget* GtkUi::MenuItem(MenuId m) const {
    for (const auto& [id, w] : menuItems_)
        if (id == m) return w;
    return nullptr;
}

int GtkUi::menuBarHeight() const {
    if (!menuBar_) return 0;
    GtkRequisition req;
    gtk_widget_size_request(menuBar_, &req);
    return req.height;
}

void GtkUi::Build() {
    Programmatic quiet(*this);
    BuildWindow(WindowId::Config);
    BuildWindow(WindowId::Main);
    for (const ControlDef& s : Layout()) BuildControl(s);
    for (const ControlDef& s : Layout()) {
        GtkWidget* w = Widget(s.id);
        if (s.kind != Kind::Page && s.kind != Kind::Fixed) gtk_widget_show_all(w);
    }
    gtk_widget_show_all(Widget(ControlId::CfgCanvas));
    gtk_widget_show_all(Widget(ControlId::MainCanvas));
    gtk_widget_show_all(menuBar_);
    gtk_widget_hide(Widget(ControlId::MainProgress));

    // Pictures.
    auto image = [&](ControlId c, const Picture& pic) {
        if (GdkPixbuf* pb = LoadPicture(pic)) {
            gtk_image_set_from_pixbuf(GTK_IMAGE(Inner(c)), pb);
            g_object_unref(pb);
        }
    };
    image(ControlId::TypMatchIcon, MatchIconPicture());
    image(ControlId::TypNotMatchIcon, NotMatchIconPicture());
    for (ControlId c : {ControlId::ResBeforePreview, ControlId::ResWhilePreview, ControlId::ResAfterPreview,
                        ControlId::ProBeforePreview, ControlId::ProAfterPreview, ControlId::TypScriptPreview})
        image(c, PreviewIconPicture());
    if (GdkPixbuf* icon = LoadPicture(AppIconPicture())) {
        gtk_window_set_icon(GTK_WINDOW(WindowWidget(WindowId::Main)), icon);
        gtk_window_set_icon(GTK_WINDOW(WindowWidget(WindowId::Config)), icon);
        g_object_unref(icon);
    }

    // Inner sizes: the main window's canvas sits below the menu bar.
    const WindowDef& ms = Window(WindowId::Main);
    gtk_window_set_default_size(GTK_WINDOW(WindowWidget(WindowId::Main)), ms.w, ms.h + menuBarHeight());
    const WindowDef& cs = Window(WindowId::Config);
    gtk_window_set_default_size(GTK_WINDOW(WindowWidget(WindowId::Config)), cs.w, cs.h);
}

void GtkUi::BuildWindow(WindowId id) {
    const WindowDef& ws = Window(id);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    windows_[static_cast<size_t>(id)] = win;
    gtk_widget_set_name(win, std::string(ws.name).c_str());
    gtk_window_set_title(GTK_WINDOW(win), std::string(ws.title).c_str());
    gtk_window_move(GTK_WINDOW(win), ws.x, ws.y);
    gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
    atk_object_set_description(gtk_widget_get_accessible(win), std::string(ws.name).c_str());
    const gpointer data = GINT_TO_POINTER(static_cast<int>(id));
    g_signal_connect(win, "delete-event", G_CALLBACK(OnDelete), data);
    g_signal_connect(win, "configure-event", G_CALLBACK(OnConfigure), data);
    g_signal_connect(win, "window-state-event", G_CALLBACK(OnWindowState), data);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(OnFocusIn), data);

    // The pixel canvas: a GtkLayout, whose size request does not follow its children, so the window can
    // shrink below the initial layout down to its minimum size.
    GtkWidget* canvas = gtk_layout_new(nullptr, nullptr);
    const ControlId canvasId = id == WindowId::Main ? ControlId::MainCanvas : ControlId::CfgCanvas;
    outer_[static_cast<size_t>(canvasId)] = inner_[static_cast<size_t>(canvasId)] = canvas;
    gtk_widget_set_name(canvas, std::string(Def(canvasId).name).c_str());
    gtk_widget_set_size_request(canvas, 1, 1);
    if (id == WindowId::Main) {
        GtkWidget* vbox = gtk_vbox_new(FALSE, 0);
        gtk_container_add(GTK_CONTAINER(win), vbox);
        BuildMenu(vbox);
        gtk_box_pack_start(GTK_BOX(vbox), canvas, TRUE, TRUE, 0);
        gtk_widget_show(vbox);
    } else {
        gtk_container_add(GTK_CONTAINER(win), canvas);
        g_signal_connect(win, "key-press-event", G_CALLBACK(OnKey), nullptr);
    }
}

void GtkUi::BuildMenu(GtkWidget* vbox) {
    menuBar_ = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(vbox), menuBar_, FALSE, FALSE, 0);
    GtkWidget* current = nullptr;
    std::string currentName;
    for (const MenuDef& m : Menus()) {
        if (m.menu != currentName) {
            currentName = std::string(m.menu);
            GtkWidget* top = gtk_menu_item_new_with_label(currentName.c_str());
            current = gtk_menu_new();
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), current);
            gtk_menu_shell_append(GTK_MENU_SHELL(menuBar_), top);
        }
        GtkWidget* item;
        if (m.id == MenuId::None) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(std::string(m.text).c_str());
            gtk_widget_set_name(item, std::string(m.name).c_str());
            atk_object_set_description(gtk_widget_get_accessible(item), std::string(m.name).c_str());
            g_signal_connect(item, "activate", G_CALLBACK(OnMenu), GINT_TO_POINTER(static_cast<int>(m.id)));
            menuItems_.emplace_back(m.id, item);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(current), item);
    }
}

GtkWidget* GtkUi::CanvasOf(ControlId c) const {
    return Inner(Def(c).parent);
}

void GtkUi::BuildControl(const ControlDef& s) {
    if (s.kind == Kind::Fixed) return;
    const std::string text(s.text);
    const std::string name(s.name);
    GtkWidget* outer = nullptr;
    GtkWidget* inner = nullptr;
    switch (s.kind) {
        case Kind::Fixed:
            return;
        case Kind::Page: {
            inner = outer = gtk_layout_new(nullptr, nullptr);
            gtk_widget_set_size_request(outer, 1, 1);
            gtk_notebook_append_page(GTK_NOTEBOOK(Inner(s.parent)), outer, gtk_label_new(text.c_str()));
            break;
        }
        case Kind::Notebook:
            outer = inner = gtk_notebook_new();
            break;
        case Kind::Frame:
            outer = inner = gtk_frame_new(text.empty() ? nullptr : text.c_str());
            break;
        case Kind::Label:
        case Kind::LabelRight:
        case Kind::LabelCenter: {
            outer = inner = gtk_label_new(text.c_str());
            const float xalign = s.kind == Kind::Label ? 0.0f : s.kind == Kind::LabelRight ? 1.0f : 0.5f;
            gtk_misc_set_alignment(GTK_MISC(inner), xalign, 0.5f);
            if (s.kind == Kind::LabelCenter) gtk_label_set_justify(GTK_LABEL(inner), GTK_JUSTIFY_CENTER);
            break;
        }
        case Kind::Entry:
        case Kind::NumEntry:
            outer = inner = gtk_entry_new();
            if (s.kind == Kind::NumEntry)
                g_signal_connect(inner, "insert-text", G_CALLBACK(OnDigitsOnly), nullptr);
            g_signal_connect(inner, "changed", G_CALLBACK(OnChanged), nullptr);
            g_signal_connect(inner, "focus-out-event", G_CALLBACK(OnFocusOut), nullptr);
            break;
        case Kind::Button:
            outer = inner = gtk_button_new_with_label(text.c_str());
            g_signal_connect(inner, "clicked", G_CALLBACK(OnClicked), nullptr);
            break;
        case Kind::ImageButton:
            outer = gtk_button_new();
            gtk_button_set_relief(GTK_BUTTON(outer), GTK_RELIEF_NONE);
            gtk_button_set_focus_on_click(GTK_BUTTON(outer), FALSE);
            inner = gtk_image_new();
            gtk_container_add(GTK_CONTAINER(outer), inner);
            SetId(outer, s.id);
            g_signal_connect(outer, "clicked", G_CALLBACK(OnClicked), nullptr);
            break;
        case Kind::Image:
            outer = inner = gtk_image_new();
            break;
        case Kind::Check:
            outer = inner =
                text.empty() ? gtk_check_button_new() : gtk_check_button_new_with_label(text.c_str());
            g_signal_connect(inner, "toggled", G_CALLBACK(OnClicked), nullptr);
            break;
        case Kind::Editor: {
            outer = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(outer), GTK_POLICY_AUTOMATIC,
                                           GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(outer), GTK_SHADOW_IN);
            inner = gtk_text_view_new();
            gtk_container_add(GTK_CONTAINER(outer), inner);
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner));
            SetId(GTK_WIDGET(inner), s.id);
            g_object_set_data(G_OBJECT(buffer), kIdKey, GINT_TO_POINTER(static_cast<int>(s.id) + 1));
            g_signal_connect(buffer, "changed", G_CALLBACK(OnBufferChanged), nullptr);
            g_signal_connect(inner, "focus-out-event", G_CALLBACK(OnFocusOut), nullptr);
            break;
        }
        case Kind::LogList:
        case Kind::CheckList: {
            outer = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(outer), GTK_POLICY_AUTOMATIC,
                                           GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(outer), GTK_SHADOW_IN);
            GtkListStore* store = s.kind == Kind::LogList
                                      ? gtk_list_store_new(2, G_TYPE_BOOLEAN, G_TYPE_STRING)
                                      : gtk_list_store_new(2, G_TYPE_BOOLEAN, G_TYPE_STRING);
            inner = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
            g_object_unref(store);
            if (s.kind == Kind::CheckList) {
                GtkCellRenderer* toggle = gtk_cell_renderer_toggle_new();
                g_object_set_data(G_OBJECT(toggle), kIdKey, GINT_TO_POINTER(static_cast<int>(s.id) + 1));
                g_signal_connect(toggle, "toggled", G_CALLBACK(OnToggled), store);
                gtk_tree_view_append_column(GTK_TREE_VIEW(inner), gtk_tree_view_column_new_with_attributes(
                                                                      "", toggle, "active", 0, NULL));
            }
            GtkCellRenderer* cell = gtk_cell_renderer_text_new();
            GtkTreeViewColumn* col =
                gtk_tree_view_column_new_with_attributes(text.c_str(), cell, "text", 1, NULL);
            gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
            gtk_tree_view_column_set_fixed_width(
                col, s.kind == Kind::LogList ? kLogColumnWidth : kTypeColumnWidth);
            gtk_tree_view_append_column(GTK_TREE_VIEW(inner), col);
            gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(inner), s.kind == Kind::LogList);
            gtk_container_add(GTK_CONTAINER(outer), inner);
            GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(inner));
            g_object_set_data(G_OBJECT(sel), kIdKey, GINT_TO_POINTER(static_cast<int>(s.id) + 1));
            g_signal_connect(sel, "changed", G_CALLBACK(OnSelection), nullptr);
            g_signal_connect(inner, "row-activated", G_CALLBACK(OnRowActivated), nullptr);
            break;
        }
        case Kind::Combo:
            outer = inner = gtk_combo_box_new_text();
            g_signal_connect(inner, "changed", G_CALLBACK(OnChanged), nullptr);
            break;
        case Kind::Progress:
            outer = inner = gtk_progress_bar_new();
            break;
        case Kind::Strip:
            outer = inner = gtk_drawing_area_new();
            g_signal_connect(inner, "expose-event", G_CALLBACK(OnStripExpose), nullptr);
            break;
    }
    outer_[static_cast<size_t>(s.id)] = outer;
    inner_[static_cast<size_t>(s.id)] = inner;
    SetId(outer, s.id);
    SetId(inner, s.id);
    gtk_widget_set_name(outer, name.c_str());
    if (inner != outer) gtk_widget_set_name(inner, (name + "Inner").c_str());
    // Accessible names for controls without a text of their own; the description always carries the id.
    // The description goes to the widget that carries the content (the text view or list inside a
    // scrolled window), so tests and screen readers find the control itself.
    {
        GtkWidget* w = inner;
        if (s.kind == Kind::ImageButton) w = outer;
        AtkObject* acc = gtk_widget_get_accessible(w);
        atk_object_set_description(acc, name.c_str());
        if (text.empty() || s.kind == Kind::Entry || s.kind == Kind::NumEntry || s.kind == Kind::Editor ||
            s.kind == Kind::LogList || s.kind == Kind::CheckList || (s.kind == Kind::Button && text == "..."))
            atk_object_set_name(acc, name.c_str());
    }
    if (s.kind != Kind::Page) {
        gtk_layout_put(GTK_LAYOUT(CanvasOf(s.id)), outer, s.rect.x, s.rect.y);
        gtk_widget_set_size_request(outer, s.rect.w, s.rect.h);
    }
}

void GtkUi::StartTimer(int periodMs) {
    timer_ = g_timeout_add(static_cast<guint>(periodMs), OnTimer, nullptr);
}

namespace {
gboolean OnWaitOver(gpointer data) {
    *static_cast<bool*>(data) = true;
    return FALSE;
}
}  // namespace

Event GtkUi::WaitEvent(int timeoutMs) {
    if (queue_.empty()) {
        bool over = false;
        guint id = g_timeout_add(static_cast<guint>(timeoutMs), OnWaitOver, &over);
        while (queue_.empty() && !over) gtk_main_iteration_do(TRUE);
        if (!over) g_source_remove(id);
    }
    if (queue_.empty()) return {};
    Event e = queue_.front();
    queue_.pop_front();
    return e;
}

void GtkUi::PumpEvents() {
    ++modal_;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    --modal_;
    queue_.clear();
}

void GtkUi::DestroyWindows() {
    Programmatic quiet(*this);
    for (GtkWidget*& w : windows_) {
        if (w) gtk_widget_destroy(w);
        w = nullptr;
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// ---------------------------------------------------------------------------------------------------
// View: windows

void GtkUi::SetTitle(WindowId w, const std::string& title) {
    gtk_window_set_title(GTK_WINDOW(WindowWidget(w)), title.c_str());
}

std::string GtkUi::Title(WindowId w) const {
    return Utf8(gtk_window_get_title(GTK_WINDOW(WindowWidget(w))));
}

void GtkUi::ShowWindow(WindowId w, bool show) {
    GtkWidget* win = WindowWidget(w);
    if (show) {
        gtk_widget_show(win);
        gtk_window_present(GTK_WINDOW(win));
    } else {
        gtk_widget_hide(win);
    }
}

bool GtkUi::WindowShown(WindowId w) const {
    return gtk_widget_get_visible(WindowWidget(w));
}

Size GtkUi::InnerSize(WindowId w) const {
    GtkWidget* canvas = Inner(w == WindowId::Main ? ControlId::MainCanvas : ControlId::CfgCanvas);
    if (!gtk_widget_get_realized(canvas) || canvas->allocation.width <= 1) {
        const WindowDef& ws = Window(w);
        return {ws.w, ws.h};
    }
    return {canvas->allocation.width, canvas->allocation.height};
}

void GtkUi::SetSizeBounds(WindowId w, int minW, int minH, int maxW, int maxH) {
    const int extra = w == WindowId::Main ? menuBarHeight() : 0;
    GdkGeometry g{};
    g.min_width = minW;
    g.min_height = minH + extra;
    int mask = GDK_HINT_MIN_SIZE;
    if (maxW > 0 && maxH > 0) {
        g.max_width = maxW;
        g.max_height = maxH + extra;
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(WindowWidget(w)), nullptr, &g,
                                  static_cast<GdkWindowHints>(mask));
}

// ---------------------------------------------------------------------------------------------------
// View: controls

std::string GtkUi::Text(ControlId c) const {
    GtkWidget* w = Inner(c);
    switch (Def(c).kind) {
        case Kind::Entry:
        case Kind::NumEntry:
            return Utf8(gtk_entry_get_text(GTK_ENTRY(w)));
        case Kind::Editor: {
            GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
            GtkTextIter a, z;
            gtk_text_buffer_get_bounds(b, &a, &z);
            gchar* t = gtk_text_buffer_get_text(b, &a, &z, TRUE);
            std::string s = Utf8(t);
            g_free(t);
            return s;
        }
        case Kind::Label:
        case Kind::LabelRight:
        case Kind::LabelCenter:
            return Utf8(gtk_label_get_text(GTK_LABEL(w)));
        case Kind::Button:
        case Kind::Check:
            return Utf8(gtk_button_get_label(GTK_BUTTON(w)));
        case Kind::Frame:
            return Utf8(gtk_frame_get_label(GTK_FRAME(w)));
        case Kind::Combo: {
            gchar* t = gtk_combo_box_get_active_text(GTK_COMBO_BOX(w));
            std::string s = Utf8(t);
            g_free(t);
            return s;
        }
        default:
            return "";
    }
}

void GtkUi::SetText(ControlId c, const std::string& text) {
    Programmatic quiet(*this);
    GtkWidget* w = Inner(c);
    switch (Def(c).kind) {
        case Kind::Entry:
        case Kind::NumEntry:
            gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
            break;
        case Kind::Editor:
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text.c_str(),
                                     static_cast<gint>(text.size()));
            break;
        case Kind::Label:
        case Kind::LabelRight:
        case Kind::LabelCenter:
            gtk_label_set_text(GTK_LABEL(w), text.c_str());
            break;
        case Kind::Button:
        case Kind::Check:
            gtk_button_set_label(GTK_BUTTON(w), text.c_str());
            break;
        case Kind::Frame:
            gtk_frame_set_label(GTK_FRAME(w), text.empty() ? nullptr : text.c_str());
            break;
        default:
            break;
    }
}

bool GtkUi::Checked(ControlId c) const {
    GtkWidget* w = Inner(c);
    return GTK_IS_TOGGLE_BUTTON(w) && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}

void GtkUi::SetChecked(ControlId c, bool on) {
    Programmatic quiet(*this);
    GtkWidget* w = Inner(c);
    if (GTK_IS_TOGGLE_BUTTON(w)) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), on);
}

bool GtkUi::Enabled(ControlId c) const {
    return gtk_widget_get_sensitive(Widget(c));
}
void GtkUi::SetEnabled(ControlId c, bool on) {
    gtk_widget_set_sensitive(Widget(c), on);
}
bool GtkUi::Visible(ControlId c) const {
    return gtk_widget_get_visible(Widget(c));
}
void GtkUi::SetVisible(ControlId c, bool on) {
    if (on)
        gtk_widget_show(Widget(c));
    else
        gtk_widget_hide(Widget(c));
}

int GtkUi::Cursor(ControlId c) const {
    GtkWidget* w = Inner(c);
    return GTK_IS_EDITABLE(w) ? gtk_editable_get_position(GTK_EDITABLE(w)) : 0;
}

void GtkUi::SetCursor(ControlId c, int pos) {
    GtkWidget* w = Inner(c);
    if (GTK_IS_EDITABLE(w)) gtk_editable_set_position(GTK_EDITABLE(w), pos);
}

void GtkUi::SetTooltip(ControlId c, const std::string& text) {
    gtk_widget_set_tooltip_text(Widget(c), text.empty() ? nullptr : text.c_str());
}

std::string GtkUi::Tooltip(ControlId c) const {
    gchar* t = gtk_widget_get_tooltip_text(Widget(c));
    std::string s = Utf8(t);
    g_free(t);
    return s;
}

void GtkUi::SetTextColour(ControlId c, int r, int g, int b) {
    GdkColor colour{0, static_cast<guint16>(r * 257), static_cast<guint16>(g * 257),
                    static_cast<guint16>(b * 257)};
    GtkWidget* w = Inner(c);
    if (GTK_IS_FRAME(w)) {
        if (GtkWidget* label = gtk_frame_get_label_widget(GTK_FRAME(w)))
            gtk_widget_modify_fg(label, GTK_STATE_NORMAL, &colour);
    } else if (GTK_IS_ENTRY(w) || GTK_IS_TEXT_VIEW(w)) {
        gtk_widget_modify_text(w, GTK_STATE_NORMAL, &colour);
        gtk_widget_modify_text(w, GTK_STATE_INSENSITIVE, &colour);
    } else {
        gtk_widget_modify_fg(w, GTK_STATE_NORMAL, &colour);
    }
}

Rect GtkUi::Geometry(ControlId c) const {
    GtkWidget* w = Widget(c);
    // Not placed yet: the window was never shown (controls on other tabs are allocated all the same).
    if (!gtk_widget_get_realized(gtk_widget_get_toplevel(w)) || w->allocation.x < 0 || w->allocation.y < 0) {
        GtkRequisition req;
        gtk_widget_get_size_request(w, &req.width, &req.height);
        return {-1, -1, req.width, req.height};
    }
    // Children of a GtkLayout are allocated relative to the layout's own window.
    GtkWidget* parent = gtk_widget_get_parent(w);
    int x = w->allocation.x, y = w->allocation.y;
    if (parent && !GTK_IS_LAYOUT(parent)) {
        x -= parent->allocation.x;
        y -= parent->allocation.y;
    }
    return {x, y, w->allocation.width, w->allocation.height};
}

void GtkUi::SetGeometry(ControlId c, const Rect& r) {
    GtkWidget* w = Widget(c);
    GtkWidget* parent = gtk_widget_get_parent(w);
    if (parent && GTK_IS_LAYOUT(parent)) gtk_layout_move(GTK_LAYOUT(parent), w, r.x, r.y);
    gtk_widget_set_size_request(w, r.w, r.h);
}

ControlId GtkUi::Focused() const {
    for (WindowId wid : {WindowId::Config, WindowId::Main}) {
        GtkWidget* win = WindowWidget(wid);
        if (!gtk_window_is_active(GTK_WINDOW(win))) continue;
        GtkWidget* f = gtk_window_get_focus(GTK_WINDOW(win));
        if (!f) return ControlId::None;
        ControlId id = IdOf(f);
        return id < ControlId::Count ? id : ControlId::None;
    }
    return ControlId::None;
}

// ---------------------------------------------------------------------------------------------------
// View: lists

GtkTreeModel* GtkUi::Model(ControlId c) const {
    GtkWidget* w = Inner(c);
    if (GTK_IS_TREE_VIEW(w)) return gtk_tree_view_get_model(GTK_TREE_VIEW(w));
    if (GTK_IS_COMBO_BOX(w)) return gtk_combo_box_get_model(GTK_COMBO_BOX(w));
    return nullptr;
}

void GtkUi::ListClear(ControlId c) {
    Programmatic quiet(*this);
    GtkTreeModel* m = Model(c);
    if (GTK_IS_LIST_STORE(m)) gtk_list_store_clear(GTK_LIST_STORE(m));
}

void GtkUi::ListAppend(ControlId c, const std::string& text, bool checked) {
    Programmatic quiet(*this);
    GtkWidget* w = Inner(c);
    if (GTK_IS_COMBO_BOX(w)) {
        gtk_combo_box_append_text(GTK_COMBO_BOX(w), text.c_str());
        return;
    }
    GtkListStore* store = GTK_LIST_STORE(Model(c));
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    gtk_list_store_set(store, &it, 0, checked, 1, text.c_str(), -1);
}

void GtkUi::ListRemove(ControlId c, int row) {
    Programmatic quiet(*this);
    GtkWidget* w = Inner(c);
    if (GTK_IS_COMBO_BOX(w)) {
        gtk_combo_box_remove_text(GTK_COMBO_BOX(w), row);
        return;
    }
    GtkTreeModel* m = Model(c);
    GtkTreeIter it;
    if (gtk_tree_model_iter_nth_child(m, &it, nullptr, row)) gtk_list_store_remove(GTK_LIST_STORE(m), &it);
}

int GtkUi::ListCount(ControlId c) const {
    return gtk_tree_model_iter_n_children(Model(c), nullptr);
}

std::string GtkUi::ListText(ControlId c, int row) const {
    GtkTreeModel* m = Model(c);
    GtkTreeIter it;
    if (!gtk_tree_model_iter_nth_child(m, &it, nullptr, row)) return "";
    gchar* t = nullptr;
    gtk_tree_model_get(m, &it, GTK_IS_COMBO_BOX(Inner(c)) ? 0 : 1, &t, -1);
    std::string s = Utf8(t);
    g_free(t);
    return s;
}

void GtkUi::ListSetText(ControlId c, int row, const std::string& text) {
    Programmatic quiet(*this);
    GtkTreeModel* m = Model(c);
    GtkTreeIter it;
    if (!gtk_tree_model_iter_nth_child(m, &it, nullptr, row)) return;
    gtk_list_store_set(GTK_LIST_STORE(m), &it, GTK_IS_COMBO_BOX(Inner(c)) ? 0 : 1, text.c_str(), -1);
}

bool GtkUi::ListChecked(ControlId c, int row) const {
    if (GTK_IS_COMBO_BOX(Inner(c))) return false;
    GtkTreeModel* m = Model(c);
    GtkTreeIter it;
    gboolean on = FALSE;
    if (gtk_tree_model_iter_nth_child(m, &it, nullptr, row)) gtk_tree_model_get(m, &it, 0, &on, -1);
    return on;
}

void GtkUi::ListSetChecked(ControlId c, int row, bool on) {
    Programmatic quiet(*this);
    if (GTK_IS_COMBO_BOX(Inner(c))) return;
    GtkTreeModel* m = Model(c);
    GtkTreeIter it;
    if (gtk_tree_model_iter_nth_child(m, &it, nullptr, row))
        gtk_list_store_set(GTK_LIST_STORE(m), &it, 0, on, -1);
}

int GtkUi::ListSelected(ControlId c) const {
    GtkWidget* w = Inner(c);
    if (GTK_IS_COMBO_BOX(w)) return gtk_combo_box_get_active(GTK_COMBO_BOX(w));
    GtkTreeModel* m = nullptr;
    GtkTreeIter it;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(w)), &m, &it)) return -1;
    GtkTreePath* path = gtk_tree_model_get_path(m, &it);
    int row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    return row;
}

void GtkUi::ListSelect(ControlId c, int row) {
    Programmatic quiet(*this);
    GtkWidget* w = Inner(c);
    if (GTK_IS_COMBO_BOX(w)) {
        gtk_combo_box_set_active(GTK_COMBO_BOX(w), row);
        return;
    }
    GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(w));
    if (row < 0) {
        gtk_tree_selection_unselect_all(sel);
        return;
    }
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_selection_select_path(sel, path);
    gtk_tree_path_free(path);
}

void GtkUi::ListShowRow(ControlId c, int row) {
    GtkWidget* w = Inner(c);
    if (!GTK_IS_TREE_VIEW(w) || row < 0) return;
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(w), path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
}

void GtkUi::SetProgress(int max, int value) {
    GtkProgressBar* bar = GTK_PROGRESS_BAR(Inner(ControlId::MainProgress));
    double f = max > 0 ? static_cast<double>(value) / max : 0;
    gtk_progress_bar_set_fraction(bar, std::clamp(f, 0.0, 1.0));
}

void GtkUi::PaintStrip(const StripPaint& strip) {
    strip_ = strip;
    GtkWidget* area = Widget(ControlId::MainStrip);
    GtkWidget* parent = gtk_widget_get_parent(area);
    gtk_layout_move(GTK_LAYOUT(parent), area, strip.x, strip.y);
    gtk_widget_set_size_request(area, std::max(strip.width, 1), std::max(strip.height, 1));
    gtk_widget_queue_draw(area);
}

void GtkUi::SetMenuText(MenuId m, const std::string& text) {
    if (GtkWidget* item = MenuItem(m)) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
}

std::string GtkUi::MenuText(MenuId m) const {
    GtkWidget* item = MenuItem(m);
    return item ? Utf8(gtk_menu_item_get_label(GTK_MENU_ITEM(item))) : "";
}

// ---------------------------------------------------------------------------------------------------
// Prompter

namespace {
GtkWindow* ActiveParent() {
    GtkWidget* main = g_ui ? g_ui->WindowWidget(WindowId::Main) : nullptr;
    GtkWidget* cfg = g_ui ? g_ui->WindowWidget(WindowId::Config) : nullptr;
    if (cfg && gtk_window_is_active(GTK_WINDOW(cfg))) return GTK_WINDOW(cfg);
    return main ? GTK_WINDOW(main) : nullptr;
}
}  // namespace

Answer GtkUi::Ask(const std::string& title, const std::string& text, Buttons buttons) {
    ++modal_;
    GtkWidget* d = gtk_message_dialog_new(ActiveParent(), GTK_DIALOG_MODAL,
                                          buttons == Buttons::Ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    if (buttons == Buttons::Ok) {
        gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_OK, GTK_RESPONSE_OK);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_YES, GTK_RESPONSE_YES);
        gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_NO, GTK_RESPONSE_NO);
        if (buttons == Buttons::YesNoCancel)
            gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL);
    }
    const gint r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    --modal_;
    switch (r) {
        case GTK_RESPONSE_YES:
            return Answer::Yes;
        case GTK_RESPONSE_NO:
            return Answer::No;
        case GTK_RESPONSE_OK:
            return Answer::Ok;
        default:
            // The close box counts as the most careful answer.
            return buttons == Buttons::YesNo ? Answer::No
                   : buttons == Buttons::Ok  ? Answer::Ok
                                             : Answer::Cancel;
    }
}

std::string GtkUi::Input(const std::string& title, const std::string& message, const std::string& initial) {
    ++modal_;
    GtkWidget* d =
        gtk_dialog_new_with_buttons(title.c_str(), ActiveParent(), GTK_DIALOG_MODAL, GTK_STOCK_CANCEL,
                                    GTK_RESPONSE_CANCEL, GTK_STOCK_OK, GTK_RESPONSE_OK, NULL);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(d));
    GtkWidget* label = gtk_label_new(message.c_str());
    gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
    gtk_misc_set_padding(GTK_MISC(label), 8, 8);
    GtkWidget* entry = gtk_entry_new();
    atk_object_set_name(gtk_widget_get_accessible(entry), "InputText");
    gtk_entry_set_text(GTK_ENTRY(entry), initial.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 4);
    gtk_widget_show_all(d);
    std::string result;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_OK) result = Utf8(gtk_entry_get_text(GTK_ENTRY(entry)));
    gtk_widget_destroy(d);
    --modal_;
    return result;
}

namespace {
struct ListLoop {
    bool done = false;
    int row = -1;
    GtkWidget* label = nullptr;
    GtkWidget* scroll = nullptr;
    GtkWidget* layout = nullptr;
    GtkWidget* status = nullptr;
    int width = 400, height = 300;
};

gboolean OnListDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<ListLoop*>(data)->done = true;
    return TRUE;
}

void OnListActivated(GtkTreeView* view, GtkTreePath*, GtkTreeViewColumn*, gpointer data) {
    auto* loop = static_cast<ListLoop*>(data);
    GtkTreeModel* m = nullptr;
    GtkTreeIter it;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(view), &m, &it)) return;
    GtkTreePath* path = gtk_tree_model_get_path(m, &it);
    loop->row = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    loop->done = true;
}

// A size change of the requester window: label and list follow its width, the list its height.
gboolean OnListConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    auto* loop = static_cast<ListLoop*>(data);
    if (ev->width == loop->width && ev->height == loop->height) return FALSE;
    loop->width = ev->width;
    loop->height = ev->height;
    gtk_widget_set_size_request(loop->label, std::max(1, ev->width - 10), 20);
    gtk_widget_set_size_request(loop->scroll, std::max(1, ev->width - 10), std::max(1, ev->height - 65));
    gtk_layout_move(GTK_LAYOUT(loop->layout), loop->status, 0, std::max(0, ev->height - 25));
    gtk_widget_set_size_request(loop->status, ev->width, 25);
    return FALSE;
}
}  // namespace

std::string GtkUi::List(const std::string& title, const std::string& prompt, const std::string& columns,
                        const std::string& widths, const std::string& items, WindowId parent) {
    ++modal_;
    ListLoop loop;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(win, "ListRequester");
    gtk_window_set_title(GTK_WINDOW(win), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), 400, 300);
    gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
    gtk_window_set_modal(GTK_WINDOW(win), TRUE);
    GtkWidget* pw = WindowWidget(parent);
    if (pw && gtk_widget_get_visible(pw)) {
        gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(pw));
        int px = 0, py = 0, pwid = 0, phei = 0;
        gtk_window_get_position(GTK_WINDOW(pw), &px, &py);
        gtk_window_get_size(GTK_WINDOW(pw), &pwid, &phei);
        const Point o = ListRequesterOrigin(px, py, pwid, phei);
        gtk_window_move(GTK_WINDOW(win), o.x, o.y);
    } else {
        gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    }
    loop.layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(win), loop.layout);
    loop.label = gtk_label_new(prompt.c_str());
    gtk_misc_set_alignment(GTK_MISC(loop.label), 0, 0.5);
    gtk_layout_put(GTK_LAYOUT(loop.layout), loop.label, 5, 5);
    gtk_widget_set_size_request(loop.label, 390, 20);

    const ListColumns cols = ParseColumns(columns, widths);
    std::vector<GType> types(cols.titles.size(), G_TYPE_STRING);
    GtkListStore* store = gtk_list_store_newv(static_cast<gint>(types.size()), types.data());
    for (const std::string& row : SplitRows(items)) {
        const std::vector<std::string> fields = SplitFields(row);
        GtkTreeIter it;
        gtk_list_store_append(store, &it);
        for (size_t i = 0; i < cols.titles.size() && i < fields.size(); ++i)
            gtk_list_store_set(store, &it, static_cast<gint>(i), fields[i].c_str(), -1);
    }
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    g_object_unref(store);
    atk_object_set_name(gtk_widget_get_accessible(view), "ListRequesterList");
    for (size_t i = 0; i < cols.titles.size(); ++i) {
        GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(
            cols.titles[i].c_str(), gtk_cell_renderer_text_new(), "text", static_cast<gint>(i), NULL);
        gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_fixed_width(col, std::max(1, cols.widths[i]));
        gtk_tree_view_column_set_resizable(col, TRUE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(view), col);
    }
    loop.scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(loop.scroll), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(loop.scroll), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(loop.scroll), view);
    gtk_layout_put(GTK_LAYOUT(loop.layout), loop.scroll, 5, 30);
    gtk_widget_set_size_request(loop.scroll, 390, 235);
    loop.status = gtk_statusbar_new();
    gtk_statusbar_set_has_resize_grip(GTK_STATUSBAR(loop.status), FALSE);
    gtk_statusbar_push(GTK_STATUSBAR(loop.status), 1, "Select item by doubleclicking ...");
    gtk_layout_put(GTK_LAYOUT(loop.layout), loop.status, 0, 275);
    gtk_widget_set_size_request(loop.status, 400, 25);

    g_signal_connect(win, "delete-event", G_CALLBACK(OnListDelete), &loop);
    g_signal_connect(view, "row-activated", G_CALLBACK(OnListActivated), &loop);
    g_signal_connect(win, "configure-event", G_CALLBACK(OnListConfigure), &loop);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    while (!loop.done) gtk_main_iteration_do(TRUE);
    gtk_widget_destroy(win);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    --modal_;
    return ChosenLine(items, loop.row);
}

std::string GtkUi::FileDialog(const std::string& title, const std::string& start, bool folder) {
    ++modal_;
    GtkWidget* d = gtk_file_chooser_dialog_new(
        title.c_str(), ActiveParent(),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_CANCEL,
        GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_ACCEPT, NULL);
    if (!start.empty()) {
        if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.c_str());
        else
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), start.c_str());
    }
    std::string result;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        result = Utf8(f);
        g_free(f);
        if (folder && !result.empty() && result.back() != '/') result += '/';
    }
    gtk_widget_destroy(d);
    --modal_;
    return result;
}

std::string GtkUi::ChooseFile(const std::string& title, const std::string& start) {
    return FileDialog(title, start, false);
}

std::string GtkUi::ChooseFolder(const std::string& title, const std::string& start) {
    return FileDialog(title, start, true);
}

void GtkUi::PictureWindow(int mode) {
    GdkPixbuf* pic = LoadPicture(SplashPicture());
    if (!pic) return;
    ++modal_;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(win, mode == 0 ? "Splash" : "About");
    gtk_window_set_title(GTK_WINDOW(win), "Sandock");
    gtk_window_set_default_size(GTK_WINDOW(win), 609, 382);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
    if (mode == 0) {
        gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
        gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    } else {
        gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(win), layout);
    gtk_layout_put(GTK_LAYOUT(layout), gtk_image_new_from_pixbuf(pic), 0, 0);
    // The version line, black on a white text background.
    GtkWidget* box = gtk_event_box_new();
    GdkColor white{0, 0xffff, 0xffff, 0xffff}, black{0, 0, 0, 0};
    gtk_widget_modify_bg(box, GTK_STATE_NORMAL, &white);
    GtkWidget* label = gtk_label_new("Version " SANDOCK_VERSION " (Build " SANDOCK_GUI_BUILD ")");
    gtk_widget_modify_fg(label, GTK_STATE_NORMAL, &black);
    gtk_container_add(GTK_CONTAINER(box), label);
    gtk_layout_put(GTK_LAYOUT(layout), box, 10, 354);
    g_object_unref(pic);
    gtk_widget_show_all(win);
    if (mode == 0) {
        const gint64 end = g_get_monotonic_time() + 5000 * 1000;
        while (g_get_monotonic_time() < end) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            g_usleep(1000);
        }
    } else {
        g_signal_connect(win, "delete-event", G_CALLBACK(OnDelete), nullptr);
        pictureMode = true;
        pictureCloseRequested = false;
        while (!pictureCloseRequested) {
            if (gtk_events_pending())
                gtk_main_iteration_do(FALSE);
            else
                g_usleep(1000);
        }
        pictureMode = false;
    }
    gtk_widget_destroy(win);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    queue_.clear();
    --modal_;
}

void GtkUi::OpenWaitWindow(const std::string& text, WindowId parent) {
    CloseWaitWindow();
    waitWindow_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_name(waitWindow_, "WaitRequester");
    gtk_window_set_default_size(GTK_WINDOW(waitWindow_), 400, 20);
    gtk_widget_set_size_request(waitWindow_, 400, 20);
    gtk_window_set_position(GTK_WINDOW(waitWindow_), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(waitWindow_), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(GTK_WINDOW(waitWindow_), TRUE);
    if (GtkWidget* p = WindowWidget(parent))
        gtk_window_set_transient_for(GTK_WINDOW(waitWindow_), GTK_WINDOW(p));
    GtkWidget* box = gtk_event_box_new();
    GdkColor white{0, 0xffff, 0xffff, 0xffff}, black{0, 0, 0, 0};
    gtk_widget_modify_bg(box, GTK_STATE_NORMAL, &white);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_modify_fg(label, GTK_STATE_NORMAL, &black);
    gtk_container_add(GTK_CONTAINER(box), label);
    gtk_container_add(GTK_CONTAINER(waitWindow_), box);
    gtk_widget_show_all(waitWindow_);
}

void GtkUi::CloseWaitWindow() {
    if (waitWindow_) gtk_widget_destroy(waitWindow_);
    waitWindow_ = nullptr;
}

}  // namespace sandock::gui
