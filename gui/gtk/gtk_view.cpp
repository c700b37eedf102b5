// The View over the GTK widgets: texts, states, lists and geometry of the controls built from the layout.
#include <algorithm>
#include <cstring>

#include "gtk_internal.h"
#include "picture_window.h"
#include "sandock/gui/input_text.h"

namespace sandock::gui {

// ---------------------------------------------------------------------------------------------------
// View: windows

void GtkUi::SetTitle(WindowId w, const std::string& title) {
    gtk_window_set_title(GTK_WINDOW(WindowWidget(w)), DisplayText(title).c_str());
}

// Only Utf8 is applied to the window's title; unlike entry texts, the bytes given to SetTitle are
// not kept and are not used to rebuild it.
std::string GtkUi::Title(WindowId w) const {
    return Utf8(gtk_window_get_title(GTK_WINDOW(WindowWidget(w))));
}

void GtkUi::ShowWindow(WindowId w, bool show) {
    GtkWidget* win = WindowWidget(w);
    // Showing also presents the window, which raises it and asks for focus; hiding only hides it.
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
    // A canvas that is not realized, or that is at most one pixel wide, has no real allocation
    // yet, so the size declared in the window definition is returned instead.
    if (!gtk_widget_get_realized(canvas) || canvas->allocation.width <= 1) {
        const WindowDef& ws = Window(w);
        return {ws.w, ws.h};
    }
    return {canvas->allocation.width, canvas->allocation.height};
}

void GtkUi::SetSizeBounds(WindowId w, int minW, int minH, int maxW, int maxH) {
    // The bounds are inner sizes; for the main window the menu bar height is added to both
    // heights. For example, minH 300 with a 25-pixel menu bar gives a window minimum height of
    // 325.
    const int menuBar = w == WindowId::Main ? menuBarHeight() : 0;
    GdkGeometry g{};
    g.min_width = minW;
    g.min_height = minH + menuBar;
    int mask = GDK_HINT_MIN_SIZE;
    // A maximum is set only when both maxW and maxH are positive; zero or a negative value for
    // either leaves the window without a maximum size.
    if (maxW > 0 && maxH > 0) {
        g.max_width = maxW;
        g.max_height = maxH + menuBar;
        mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(WindowWidget(w)), nullptr, &g,
                                  static_cast<GdkWindowHints>(mask));
}

// ---------------------------------------------------------------------------------------------------
// View: controls

std::string GtkUi::Text(ControlId c) const {
    GtkWidget* w = Inner(c);
    // Entries and editors pass the widget's current UTF-8 text together with the bytes last given
    // to SetText to BytesOfDisplay. Labels, buttons, frames and combos only convert the widget
    // text with Utf8, and any other kind reads as "".
    switch (Def(c).kind) {
        case Kind::Entry:
        case Kind::NumEntry:
            return BytesOfDisplay(Utf8(gtk_entry_get_text(GTK_ENTRY(w))),
                                  shownBytes_[static_cast<size_t>(c)]);
        case Kind::Editor: {
            GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
            GtkTextIter a, z;
            gtk_text_buffer_get_bounds(b, &a, &z);
            // The buffer returns a newly allocated copy of its whole range, hidden characters
            // included, so it is freed once converted.
            gchar* t = gtk_text_buffer_get_text(b, &a, &z, TRUE);
            std::string s = Utf8(t);
            g_free(t);
            return BytesOfDisplay(s, shownBytes_[static_cast<size_t>(c)]);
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
            // The active text is a newly allocated string, freed once converted.
            gchar* t = gtk_combo_box_get_active_text(GTK_COMBO_BOX(w));
            std::string s = Utf8(t);
            g_free(t);
            return s;
        }
        default:
            return "";
    }
}

void GtkUi::SetText(ControlId c, const std::string& bytes) {
    // The guard lives until the function returns, so it covers the widget update below, which can
    // emit change signals.
    Programmatic quiet(*this);
    GtkWidget* w = Inner(c);
    // Widgets take UTF-8 only; the bytes are kept so that an unchanged text reads back as it was given.
    shownBytes_[static_cast<size_t>(c)] = bytes;
    const std::string text = DisplayText(bytes);
    switch (Def(c).kind) {
        case Kind::Entry:
        case Kind::NumEntry:
            gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
            break;
        case Kind::Editor:
            // The length is passed explicitly, so the buffer takes exactly text.size() bytes.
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
            // An empty text removes the frame's label instead of showing an empty one.
            gtk_frame_set_label(GTK_FRAME(w), text.empty() ? nullptr : text.c_str());
            break;
        default:
            break;
    }
}

bool GtkUi::Checked(ControlId c) const {
    GtkWidget* w = Inner(c);
    // Controls that are not toggle buttons always read as unchecked, and SetChecked leaves them
    // unchanged.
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
    // A widget that is not a GtkEditable, such as the editor's text view, reports 0 here and
    // ignores SetCursor.
    return GTK_IS_EDITABLE(w) ? gtk_editable_get_position(GTK_EDITABLE(w)) : 0;
}

void GtkUi::SetCursor(ControlId c, int pos) {
    GtkWidget* w = Inner(c);
    if (GTK_IS_EDITABLE(w)) gtk_editable_set_position(GTK_EDITABLE(w), pos);
}

void GtkUi::SetTooltip(ControlId c, const std::string& text) {
    // An empty text removes the tooltip instead of setting an empty one.
    gtk_widget_set_tooltip_text(Widget(c), text.empty() ? nullptr : DisplayText(text).c_str());
}

std::string GtkUi::Tooltip(ControlId c) const {
    // The tooltip text is a newly allocated copy, freed once converted.
    gchar* t = gtk_widget_get_tooltip_text(Widget(c));
    std::string s = Utf8(t);
    g_free(t);
    return s;
}

void GtkUi::SetTextColour(ControlId c, int r, int g, int b) {
    // Multiplying by 257 maps 8-bit components onto GdkColor's 16-bit range: 255 becomes 65535,
    // and 128 becomes 32896.
    GdkColor colour{0, static_cast<guint16>(r * 257), static_cast<guint16>(g * 257),
                    static_cast<guint16>(b * 257)};
    GtkWidget* w = Inner(c);
    // A frame's label widget is coloured, not the frame. Entries and text views get the text
    // colour for both the normal and the insensitive state, so a disabled field keeps it. Every
    // other widget gets the foreground colour.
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
        // The -1 position marks a control as not placed, and the size is the requested size, not
        // an allocation.
        return {-1, -1, req.width, req.height};
    }
    // Children of a GtkLayout are allocated relative to the layout's own window.
    GtkWidget* parent = gtk_widget_get_parent(w);
    int x = w->allocation.x, y = w->allocation.y;
    // Outside a GtkLayout, the allocation is relative to an ancestor, so the parent's origin is
    // subtracted. For example, a child at 120,50 in a parent at 100,40 yields 20,10.
    if (parent && !GTK_IS_LAYOUT(parent)) {
        x -= parent->allocation.x;
        y -= parent->allocation.y;
    }
    return {x, y, w->allocation.width, w->allocation.height};
}

void GtkUi::SetGeometry(ControlId c, const Rect& r) {
    GtkWidget* w = Widget(c);
    GtkWidget* parent = gtk_widget_get_parent(w);
    // Only children of a GtkLayout are moved. Under any other parent, r.x and r.y are ignored and
    // only the size request changes.
    if (parent && GTK_IS_LAYOUT(parent)) gtk_layout_move(GTK_LAYOUT(parent), w, r.x, r.y);
    // A window made smaller than its layout (no window manager enforces the minimum) must not turn a
    // size into -1, the toolkit's "natural size", or below.
    gtk_widget_set_size_request(w, std::max(r.w, 1), std::max(r.h, 1));
}

ControlId GtkUi::Focused() const {
    // The config window is checked before the main window, and the first active one decides. It
    // yields None when it has no focus widget or when IdOf maps the widget outside the control
    // range. None is also returned when neither window is active.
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
    // Only tree views and combo boxes have a model; every other control yields nullptr, which the
    // list calls below rely on.
    if (GTK_IS_TREE_VIEW(w)) return gtk_tree_view_get_model(GTK_TREE_VIEW(w));
    if (GTK_IS_COMBO_BOX(w)) return gtk_combo_box_get_model(GTK_COMBO_BOX(w));
    return nullptr;
}

void GtkUi::ListClear(ControlId c) {
    Programmatic quiet(*this);
    GtkTreeModel* m = Model(c);
    // Only list-store models are cleared; any other model, or none, is left as it is.
    if (GTK_IS_LIST_STORE(m)) gtk_list_store_clear(GTK_LIST_STORE(m));
}

void GtkUi::ListAppend(ControlId c, const std::string& bytes, bool checked) {
    Programmatic quiet(*this);
    const std::string text = DisplayText(bytes);
    GtkWidget* w = Inner(c);
    // Combo boxes take text-only rows. Tree views take the check flag in column 0 and the text in
    // column 1, with -1 ending the column and value pairs.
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
    // A row outside the list leaves it unchanged.
    if (gtk_tree_model_iter_nth_child(m, &it, nullptr, row)) gtk_list_store_remove(GTK_LIST_STORE(m), &it);
}

int GtkUi::ListCount(ControlId c) const {
    // Only top-level rows are counted, since the parent is null.
    return gtk_tree_model_iter_n_children(Model(c), nullptr);
}

std::string GtkUi::ListText(ControlId c, int row) const {
    GtkTreeModel* m = Model(c);
    GtkTreeIter it;
    if (!gtk_tree_model_iter_nth_child(m, &it, nullptr, row)) return "";
    gchar* t = nullptr;
    // Combo rows hold their text in column 0 and tree view rows in column 1, matching ListAppend.
    // The fetched string is a copy, freed once converted.
    gtk_tree_model_get(m, &it, GTK_IS_COMBO_BOX(Inner(c)) ? 0 : 1, &t, -1);
    std::string s = Utf8(t);
    g_free(t);
    return s;
}

void GtkUi::ListSetText(ControlId c, int row, const std::string& bytes) {
    Programmatic quiet(*this);
    const std::string text = DisplayText(bytes);
    GtkTreeModel* m = Model(c);
    GtkTreeIter it;
    if (!gtk_tree_model_iter_nth_child(m, &it, nullptr, row)) return;
    // Uses the same column choice as ListText; a row that does not exist is ignored.
    gtk_list_store_set(GTK_LIST_STORE(m), &it, GTK_IS_COMBO_BOX(Inner(c)) ? 0 : 1, text.c_str(), -1);
}

bool GtkUi::ListChecked(ControlId c, int row) const {
    // Combo rows have no check column, so they read false, as does a row past the end, because
    // `on` keeps its FALSE.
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
    // The combo's active index, which is -1 when nothing is active.
    if (GTK_IS_COMBO_BOX(w)) return gtk_combo_box_get_active(GTK_COMBO_BOX(w));
    GtkTreeModel* m = nullptr;
    GtkTreeIter it;
    // For a tree view, -1 when no row is selected; otherwise the first index of the path, since
    // every row is top-level.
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
    // A negative row clears the tree view's selection; for a combo it is passed on as the active
    // index.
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
    // Only tree views scroll, and negative rows are ignored. FALSE for use_align scrolls only as
    // far as needed to bring the row into view.
    if (!GTK_IS_TREE_VIEW(w) || row < 0) return;
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_scroll_to_cell(GTK_TREE_VIEW(w), path, nullptr, FALSE, 0, 0);
    gtk_tree_path_free(path);
}

void GtkUi::SetProgress(int max, int value) {
    GtkProgressBar* bar = GTK_PROGRESS_BAR(Inner(ControlId::MainProgress));
    // For example, max 200 and value 50 give 0.25, and value 250 clamps to 1.0. A max of zero or
    // below gives an empty bar instead of dividing by zero.
    double f = max > 0 ? static_cast<double>(value) / max : 0;
    gtk_progress_bar_set_fraction(bar, std::clamp(f, 0.0, 1.0));
}

void GtkUi::PaintStrip(const StripPaint& strip) {
    // The strip description is stored before the strip area is moved, sized to at least 1x1 and
    // queued for redrawing.
    strip_ = strip;
    GtkWidget* area = Widget(ControlId::MainStrip);
    GtkWidget* parent = gtk_widget_get_parent(area);
    gtk_layout_move(GTK_LAYOUT(parent), area, strip.x, strip.y);
    gtk_widget_set_size_request(area, std::max(strip.width, 1), std::max(strip.height, 1));
    gtk_widget_queue_draw(area);
}

void GtkUi::SetMenuText(MenuId m, const std::string& text) {
    // Menu texts go to the item as given, without DisplayText. A missing item is ignored here, and
    // MenuText returns "" for it.
    if (GtkWidget* item = MenuItem(m)) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
}

std::string GtkUi::MenuText(MenuId m) const {
    GtkWidget* item = MenuItem(m);
    return item ? Utf8(gtk_menu_item_get_label(GTK_MENU_ITEM(item))) : "";
}

void GtkUi::ShowPicture(PictureMode mode) {
    // modal_ stays raised while the picture window runs its own loop. Anything left in queue_ when
    // that window closes is dropped.
    ++modal_;
    ShowPictureWindow(mode);
    queue_.clear();
    --modal_;
}

void GtkUi::Settle() {
    // Runs what is pending (the new layout); input becomes queued events of the loop as usual.
    for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

}  // namespace sandock::gui
