/*
 * Builds the two top-level windows, the main menu and every control of the layout table as GTK 2
 * widgets placed at fixed pixel positions on GtkLayout canvases, and turns their signals into
 * Event values for the program's loop. Each widget is tagged with its control id as object data,
 * and the free callbacks reach the single GtkUi through g_ui, read the id back with IdOf and queue
 * an Event with Push. While a Programmatic guard or PumpEvents is active, Quiet() is true and the
 * callbacks drop their events, so changes the program makes itself are not reported. WaitEvent
 * runs GTK main iterations until something is queued or its timeout passes, then hands out events
 * in arrival order.
 */
#include "gtk_ui.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cstring>

#include "gtk_internal.h"
#include "pictures.h"
#include "sandock/gui/requester.h"
#include "sandock/version.h"

namespace sandock::gui {

// The instance the C callbacks reach; the constructor sets it and the destructor clears it, and
// every callback checks it for null first.
GtkUi* g_ui = nullptr;

// Ids are stored plus one, so an object without id data reads as NULL, giving 0 - 1 = -1; control
// id 0 is stored as 1 and reads back as 0.
ControlId IdOf(gpointer obj) {
    return static_cast<ControlId>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(obj), kIdKey)) - 1);
}

namespace {

// Applied by Build as the focus chain of the main canvas.
constexpr ControlId kMainTabOrder[] = {ControlId::MainSource,      ControlId::MainSourceChooser,
                                       ControlId::MainPersistence, ControlId::MainOverride,
                                       ControlId::MainAutoReset,   ControlId::MainDescription,
                                       ControlId::MainConfig,      ControlId::MainReset,
                                       ControlId::MainStart,       ControlId::MainStop,
                                       ControlId::MainLog};

// The Sample-Types tab in reading order: the list and its buttons, then the details top to bottom.
constexpr ControlId kTypesTabOrder[] = {
    ControlId::TypList,     ControlId::TypAdd,           ControlId::TypRemove, ControlId::TypName,
    ControlId::TypOverride, ControlId::TypDescription,   ControlId::TypSuffix, ControlId::TypFileTool,
    ControlId::TypMatch,    ControlId::TypNotMatch,      ControlId::TypCpr,    ControlId::TypCpp,
    ControlId::TypPlus,     ControlId::TypScriptPreview, ControlId::TypScript};

// Stores the id plus one to match IdOf.
void SetId(GtkWidget* w, ControlId c) {
    g_object_set_data(G_OBJECT(w), kIdKey, GINT_TO_POINTER(static_cast<int>(c) + 1));
}

// Drops the signal when no GtkUi exists or it is quiet; the window comes from the layout table,
// and row stays -1 for events not tied to a list row.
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
// FALSE lets GTK continue its own focus-out handling.
gboolean OnFocusOut(GtkWidget* w, GdkEventFocus*, gpointer) {
    PushControl(w, ControlEvent::FocusOut);
    return FALSE;
}

// The toggle renderer does not change the model itself, so column 0 is flipped here before the
// event is queued. For a flat list store the path string is a single index, so a path of "3" gives
// row 3.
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
    // While quiet, text set by the program is inserted unfiltered.
    if (g_ui && g_ui->Quiet()) return;
    for (gint i = 0; i < length; ++i) {
        // One non-digit rejects the whole inserted chunk, so pasting "12a" inserts nothing;
        // stopping the emission keeps the default handler from inserting it.
        if (text[i] < '0' || text[i] > '9') {
            g_signal_stop_emission_by_name(editable, "insert-text");
            gdk_beep();
            return;
        }
    }
}

gboolean OnDelete(GtkWidget* w, GdkEvent*, gpointer data) {
    if (g_ui && !g_ui->Quiet()) {
        Event e;
        e.kind = EventKind::CloseWindow;
        // The window id was passed as callback data by BuildWindow.
        e.window = static_cast<WindowId>(GPOINTER_TO_INT(data));
        g_ui->Push(e);
    }
    (void)w;
    return TRUE;  // windows are only hidden or closed by the loop
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    // configure-event also fires on moves, so only a change of width or height becomes a Resized
    // event. The last size is kept per window id and is updated even while quiet, so a resize
    // during quiet is never reported later.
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
    // Iconified is tested first, so a window that is both iconified and maximized reports
    // Minimized.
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

// Connected only to the Config window; F1 becomes a Shortcut event, and TRUE stops further
// handling of that key.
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

// TRUE keeps the timeout source running; ticks that arrive while quiet are dropped, not queued
// later.
gboolean OnTimer(gpointer) {
    if (g_ui && !g_ui->Quiet()) {
        Event e;
        e.kind = EventKind::Timer;
        g_ui->Push(e);
    }
    return TRUE;
}

// Paints from the last StripPaint: white from the left edge over whiteWidth, then the grey bar,
// then a one-pixel dark border. greyX is converted to widget coordinates by subtracting the
// strip's x, so x = 10 and greyX = 30 start the bar at 20. TRUE is returned even when nothing is
// painted, so GTK draws nothing of its own.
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
    // The 0.5 offset puts the one-pixel line on pixel centres so it is not blurred over two
    // pixels.
    cairo_rectangle(cr, 0.5, 0.5, s.width - 1, s.height - 1);
    cairo_stroke(cr);
    cairo_destroy(cr);
    return TRUE;
}

// Image buttons and "..." buttons get the compact style.
bool IsSmallButton(const ControlDef& s) {
    return s.kind == Kind::ImageButton || (s.kind == Kind::Button && s.text == "...");
}

}  // namespace

void ApplyResourceText() {
    // A fixed 96 dpi and font size: the layout is in pixels and must not follow the desktop's settings.
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", 96 * 1024, "gtk-font-name", "Sans 9", NULL);
    // Every widget gets the same font; entries get a thickness of 2 and a fixed inner border.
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
    // The rule matches by widget name, which works because BuildControl names each outer widget
    // after its layout entry.
    for (const ControlDef& s : Layout())
        if (IsSmallButton(s)) rc += "widget \"*." + std::string(s.name) + "\" style \"sandock-small\"\n";
    gtk_rc_parse_string(rc.c_str());
}

// Both widget tables are sized to ControlId::Count so Widget and Inner index them directly;
// entries stay null for Fixed controls.
GtkUi::GtkUi()
    : outer_(static_cast<size_t>(ControlId::Count), nullptr),
      inner_(static_cast<size_t>(ControlId::Count), nullptr),
      shownBytes_(static_cast<size_t>(ControlId::Count)) {
    g_ui = this;
}

// Removes the status timer, then clears g_ui so callbacks that still run find no instance.
GtkUi::~GtkUi() {
    if (timer_) g_source_remove(timer_);
    g_ui = nullptr;
}

// Only control and window events update the last event window; menu, timer and shortcut events
// leave it as it was.
void GtkUi::Push(const Event& e) {
    if (e.kind == EventKind::Control || e.kind == EventKind::Window || e.kind == EventKind::CloseWindow)
        lastEventWindow_ = e.window;
    queue_.push_back(e);
}

// Linear search; separators are never recorded, so they and unknown ids give nullptr.
GtkWidget* GtkUi::MenuItem(MenuId m) const {
    for (const auto& [id, w] : menuItems_)
        if (id == m) return w;
    return nullptr;
}

// The menu bar's requested height, or 0 before BuildMenu has run.
int GtkUi::menuBarHeight() const {
    if (!menuBar_) return 0;
    GtkRequisition req;
    gtk_widget_size_request(menuBar_, &req);
    return req.height;
}

// The guard keeps signals fired during construction from becoming events. Controls are built in
// table order, so each control's parent must come earlier in the table: CanvasOf and page creation
// both look up the parent's widget.
void GtkUi::Build() {
    Programmatic quiet(*this);
    BuildWindow(WindowId::Config);
    BuildWindow(WindowId::Main);
    for (const ControlDef& s : Layout()) BuildControl(s);
    for (const ControlDef& s : Layout()) {
        GtkWidget* w = Widget(s.id);
        // Fixed entries have no widget, and pages appear through their notebook; the windows
        // themselves stay hidden.
        if (s.kind != Kind::Page && s.kind != Kind::Fixed) gtk_widget_show_all(w);
    }
    // The canvases are made by BuildWindow, not from the table, so they are shown here.
    gtk_widget_show_all(Widget(ControlId::CfgCanvas));
    gtk_widget_show_all(Widget(ControlId::MainCanvas));
    gtk_widget_show_all(menuBar_);
    // Hidden after being shown with the rest; it stays hidden until the program shows it.
    gtk_widget_hide(Widget(ControlId::MainProgress));

    // Pictures.
    auto image = [&](ControlId c, const Picture& pic) {
        // LoadPicture may give null, which leaves the image empty; the pixbuf is released because
        // the image holds its own reference.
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
    // The menu bar's height is added so the canvas below it still gets the layout's full height.
    gtk_window_set_default_size(GTK_WINDOW(WindowWidget(WindowId::Main)), ms.w, ms.h + menuBarHeight());
    const WindowDef& cs = Window(WindowId::Config);
    gtk_window_set_default_size(GTK_WINDOW(WindowWidget(WindowId::Config)), cs.w, cs.h);

    // Tab follows the main window's visual order, not the order in which the controls were created.
    GList* chain = nullptr;
    // g_list_free frees only the list cells; the widgets are untouched.
    for (ControlId c : kMainTabOrder) chain = g_list_append(chain, Widget(c));
    gtk_container_set_focus_chain(GTK_CONTAINER(Widget(ControlId::MainCanvas)), chain);
    g_list_free(chain);
    chain = nullptr;
    for (ControlId c : kTypesTabOrder) chain = g_list_append(chain, Widget(c));
    gtk_container_set_focus_chain(GTK_CONTAINER(Widget(ControlId::PageTypes)), chain);
    g_list_free(chain);
}

void GtkUi::BuildWindow(WindowId id) {
    const WindowDef& ws = Window(id);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Windows are indexed by WindowId, so WindowWidget finds them.
    windows_[static_cast<size_t>(id)] = win;
    gtk_widget_set_name(win, std::string(ws.name).c_str());
    gtk_window_set_title(GTK_WINDOW(win), std::string(ws.title).c_str());
    gtk_window_move(GTK_WINDOW(win), ws.x, ws.y);
    gtk_window_set_resizable(GTK_WINDOW(win), TRUE);
    // The window's name also becomes its accessible description.
    atk_object_set_description(gtk_widget_get_accessible(win), std::string(ws.name).c_str());
    // The window id travels as callback data, so one set of callbacks serves both windows.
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
    // A 1x1 request lets the window shrink below the layout's size.
    gtk_widget_set_size_request(canvas, 1, 1);
    // Only the main window has a menu, stacked above the canvas in a vbox.
    if (id == WindowId::Main) {
        GtkWidget* vbox = gtk_vbox_new(FALSE, 0);
        gtk_container_add(GTK_CONTAINER(win), vbox);
        BuildMenu(vbox);
        gtk_box_pack_start(GTK_BOX(vbox), canvas, TRUE, TRUE, 0);
        gtk_widget_show(vbox);
    } else {
        gtk_container_add(GTK_CONTAINER(win), canvas);
        // The F1 shortcut exists only in the Config window.
        g_signal_connect(win, "key-press-event", G_CALLBACK(OnKey), nullptr);
    }
}

// Consecutive table entries with the same menu name share one submenu; a new top-level item starts
// whenever the name changes, so a name that reappears later gets a second one.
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
        // MenuId::None marks a separator, which gets no name, signal or menuItems_ entry.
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

// The parent's inner widget, which BuildControl uses as the GtkLayout to place a control on.
GtkWidget* GtkUi::CanvasOf(ControlId c) const {
    return Inner(Def(c).parent);
}

// outer is the widget placed on the canvas and inner the one holding the content; they are the
// same except for image buttons, editors and lists, which wrap theirs in a button or scrolled
// window.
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
            // A page is a layout of its own, appended as a tab of its parent notebook with the
            // entry's text as the tab label.
            inner = outer = gtk_layout_new(nullptr, nullptr);
            gtk_widget_set_size_request(outer, 1, 1);
            gtk_notebook_append_page(GTK_NOTEBOOK(Inner(s.parent)), outer, gtk_label_new(text.c_str()));
            break;
        }
        case Kind::Notebook:
            outer = inner = gtk_notebook_new();
            break;
        case Kind::Frame:
            // An empty text gives a frame without a label.
            outer = inner = gtk_frame_new(text.empty() ? nullptr : text.c_str());
            break;
        case Kind::Label:
        case Kind::LabelRight:
        case Kind::LabelCenter: {
            outer = inner = gtk_label_new(text.c_str());
            // Label aligns left, LabelRight right, LabelCenter centred; all are centred
            // vertically.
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
            // A check box's toggle is reported as a Clicked event.
            g_signal_connect(inner, "toggled", G_CALLBACK(OnClicked), nullptr);
            break;
        case Kind::Editor: {
            outer = gtk_scrolled_window_new(nullptr, nullptr);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(outer), GTK_POLICY_AUTOMATIC,
                                           GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(outer), GTK_SHADOW_IN);
            inner = gtk_text_view_new();
            // Tab moves on to the next control: a tab character in a script line is never meant.
            gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(inner), FALSE);
            gtk_container_add(GTK_CONTAINER(outer), inner);
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(inner));
            SetId(GTK_WIDGET(inner), s.id);
            // The buffer carries the id too, because its changed signal hands the buffer, not the
            // view, to OnBufferChanged.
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
            // Both kinds use the same columns: 0 for the checked flag, 1 for the text.
            GtkListStore* store = s.kind == Kind::LogList
                                      ? gtk_list_store_new(2, G_TYPE_BOOLEAN, G_TYPE_STRING)
                                      : gtk_list_store_new(2, G_TYPE_BOOLEAN, G_TYPE_STRING);
            inner = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
            // The tree view now holds the store, so the local reference is dropped.
            g_object_unref(store);
            if (s.kind == Kind::CheckList) {
                GtkCellRenderer* toggle = gtk_cell_renderer_toggle_new();
                g_object_set_data(G_OBJECT(toggle), kIdKey, GINT_TO_POINTER(static_cast<int>(s.id) + 1));
                // The store is passed as callback data so OnToggled can flip column 0.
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
            // Fixed-height mode needs every column to have fixed sizing, which the check list's
            // toggle column does not, so only the log list uses it.
            gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(inner), s.kind == Kind::LogList);
            gtk_container_add(GTK_CONTAINER(outer), inner);
            GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(inner));
            // The selection is a separate object and needs its own id for OnSelection.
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
    // Every built control gets both tables filled and both widgets tagged with its id.
    outer_[static_cast<size_t>(s.id)] = outer;
    inner_[static_cast<size_t>(s.id)] = inner;
    SetId(outer, s.id);
    SetId(inner, s.id);
    gtk_widget_set_name(outer, name.c_str());
    // The inner widget is named after the control with "Inner" appended, so the two names differ.
    if (inner != outer) gtk_widget_set_name(inner, (name + "Inner").c_str());
    // Accessible names for controls without a text of their own; the description always carries the id.
    // The description goes to the widget that carries the content (the text view or list inside a
    // scrolled window), so tests and screen readers find the control itself.
    {
        GtkWidget* w = inner;
        // For an image button the button, not the image inside it, is the control.
        if (s.kind == Kind::ImageButton) w = outer;
        AtkObject* acc = gtk_widget_get_accessible(w);
        atk_object_set_description(acc, name.c_str());
        // The spoken text wins; otherwise a control without text is named after its table name.
        if (!s.spoken.empty())
            atk_object_set_name(acc, std::string(s.spoken).c_str());
        else if (text.empty())
            atk_object_set_name(acc, name.c_str());
    }
    // Pages live inside their notebook; every other control is put on its parent's canvas at the
    // layout position, sized to the layout rectangle.
    if (s.kind != Kind::Page) {
        gtk_layout_put(GTK_LAYOUT(CanvasOf(s.id)), outer, s.rect.x, s.rect.y);
        gtk_widget_set_size_request(outer, s.rect.w, s.rect.h);
    }
}

// The source id is kept so the destructor can remove the timer.
void GtkUi::StartTimer(int periodMs) {
    timer_ = g_timeout_add(static_cast<guint>(periodMs), OnTimer, nullptr);
}

namespace {
// Flags the wait as over; FALSE removes the source after it fires once.
gboolean OnWaitOver(gpointer data) {
    *static_cast<bool*>(data) = true;
    return FALSE;
}
}  // namespace

// Returns at once when events are queued; otherwise blocks in GTK iterations until a callback
// queues one or the timeout flag is set.
Event GtkUi::WaitEvent(int timeoutMs) {
    if (queue_.empty()) {
        bool over = false;
        guint id = g_timeout_add(static_cast<guint>(timeoutMs), OnWaitOver, &over);
        while (queue_.empty() && !over) gtk_main_iteration_do(TRUE);
        // If the timeout did not fire, its source is still live and would later write to the flag
        // on this stack frame, so it is removed.
        if (!over) g_source_remove(id);
    }
    // An empty queue after the timeout gives a default Event, of kind None.
    if (queue_.empty()) return {};
    Event e = queue_.front();
    queue_.pop_front();
    return e;
}

// Raising modal_ makes Quiet true, so signals handled here are dropped; events already queued
// beforehand are discarded as well.
void GtkUi::PumpEvents() {
    ++modal_;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    --modal_;
    queue_.clear();
}

// Destroys under the guard and then flushes pending GTK work so the destruction finishes while
// signals are still ignored.
void GtkUi::DestroyWindows() {
    Programmatic quiet(*this);
    for (GtkWidget*& w : windows_) {
        if (w) gtk_widget_destroy(w);
        w = nullptr;
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// ---------------------------------------------------------------------------------------------------
// The wait requester's window

void GtkUi::OpenWaitWindow(const std::string& text, WindowId parent) {
    // Any open wait window is destroyed first, so at most one exists.
    CloseWaitWindow();
    // A popup window has no frame or title bar and is not managed by the window manager.
    waitWindow_ = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_name(waitWindow_, "WaitRequester");
    gtk_window_set_default_size(GTK_WINDOW(waitWindow_), 400, 20);
    gtk_widget_set_size_request(waitWindow_, 400, 20);
    gtk_window_set_position(GTK_WINDOW(waitWindow_), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(waitWindow_), GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(GTK_WINDOW(waitWindow_), TRUE);
    // Kept above its parent only when that window exists.
    if (GtkWidget* p = WindowWidget(parent))
        gtk_window_set_transient_for(GTK_WINDOW(waitWindow_), GTK_WINDOW(p));
    // A label has no window of its own to paint a background, so the event box supplies the white
    // background behind the black text.
    GtkWidget* box = gtk_event_box_new();
    GdkColor white{0, 0xffff, 0xffff, 0xffff}, black{0, 0, 0, 0};
    gtk_widget_modify_bg(box, GTK_STATE_NORMAL, &white);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_modify_fg(label, GTK_STATE_NORMAL, &black);
    gtk_container_add(GTK_CONTAINER(box), label);
    gtk_container_add(GTK_CONTAINER(waitWindow_), box);
    gtk_widget_show_all(waitWindow_);
}

// With no wait window open this only leaves the pointer null.
void GtkUi::CloseWaitWindow() {
    if (waitWindow_) gtk_widget_destroy(waitWindow_);
    waitWindow_ = nullptr;
}

}  // namespace sandock::gui
