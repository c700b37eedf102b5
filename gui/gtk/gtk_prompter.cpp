// The Prompter over GTK dialogs: message boxes, the input box, the list requester and file choosers.
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cstring>

#include "gtk_internal.h"
#include "sandock/gui/input_text.h"
#include "sandock/gui/requester.h"

namespace sandock::gui {

// ---------------------------------------------------------------------------------------------------
// Prompter

namespace {
// The window the question belongs to: the one of the control that led to it (an open drop-down list
// leaves no window active), else the active one.
GtkWindow* ActiveParent() {
    // With no GtkUi yet, both are null and dialogs get no parent.
    GtkWidget* main = g_ui ? g_ui->WindowWidget(WindowId::Main) : nullptr;
    GtkWidget* cfg = g_ui ? g_ui->WindowWidget(WindowId::Config) : nullptr;
    // The config window is chosen only while it is visible and it either got the last event or is
    // active; otherwise the main window is used, if there is one.
    if (cfg && gtk_widget_get_visible(cfg) &&
        (g_ui->LastEventWindow() == WindowId::Config || gtk_window_is_active(GTK_WINDOW(cfg))))
        return GTK_WINDOW(cfg);
    return main ? GTK_WINDOW(main) : nullptr;
}
}  // namespace

// modal_ is raised while the dialog runs and lowered after the dialog is destroyed, before the
// answer is mapped, so every return leaves it balanced.
Answer GtkUi::Ask(const std::string& title, const std::string& text, Buttons buttons) {
    ++modal_;
    // The text goes through a "%s" format, so a '%' in it is shown as it is and is not read as a
    // format directive. An Ok-only dialog shows the info icon; all others show the question icon.
    GtkWidget* d = gtk_message_dialog_new(ActiveParent(), GTK_DIALOG_MODAL,
                                          buttons == Buttons::Ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", DisplayText(text).c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    if (buttons == Buttons::Ok) {
        gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_OK, GTK_RESPONSE_OK);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_YES, GTK_RESPONSE_YES);
        GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_NO, GTK_RESPONSE_NO);
        // YesNoCancel keeps GTK's default response; only a plain YesNo moves the default and the
        // focus to No.
        if (buttons == Buttons::YesNoCancel)
            gtk_dialog_add_button(GTK_DIALOG(d), GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL);
        // The Yes/No questions confirm what cannot be undone (RESET, Remove): Enter must not say Yes.
        if (buttons == Buttons::YesNo) {
            gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
            gtk_widget_grab_focus(no);
        }
    }
    // gtk_dialog_run blocks in a nested main loop until a button, Escape or the close box ends it.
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
        // Covers the close box, Escape and Cancel: a YesNoCancel question closed by its close box
        // answers Cancel, and a YesNo one answers No.
        default:
            // The close box counts as the most careful answer.
            return buttons == Buttons::YesNo ? Answer::No
                   : buttons == Buttons::Ok  ? Answer::Ok
                                             : Answer::Cancel;
    }
}

// Returns an empty string on Cancel or close, which callers cannot tell apart from OK with an
// empty entry.
std::string GtkUi::Input(const std::string& title, const std::string& message, const std::string& initial) {
    ++modal_;
    GtkWidget* d =
        gtk_dialog_new_with_buttons(title.c_str(), ActiveParent(), GTK_DIALOG_MODAL, GTK_STOCK_CANCEL,
                                    GTK_RESPONSE_CANCEL, GTK_STOCK_OK, GTK_RESPONSE_OK, NULL);
    // Because the entry activates the default, Enter inside it confirms OK.
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(d));
    GtkWidget* label = gtk_label_new(DisplayText(message).c_str());
    gtk_misc_set_alignment(GTK_MISC(label), 0, 0.5);
    gtk_misc_set_padding(GTK_MISC(label), 8, 8);
    GtkWidget* entry = gtk_entry_new();
    // Gives the entry an accessible name, so it can be found through the accessibility tree.
    atk_object_set_name(gtk_widget_get_accessible(entry), "InputText");
    gtk_entry_set_text(GTK_ENTRY(entry), DisplayText(initial).c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 4);
    gtk_widget_show_all(d);
    std::string result;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_OK)
        result = BytesOfDisplay(Utf8(gtk_entry_get_text(GTK_ENTRY(entry))), initial);
    gtk_widget_destroy(d);
    --modal_;
    return result;
}

namespace {
// State shared between List's event loop and the signal handlers, held on List's stack. The
// handlers reach it only while List runs, because the window is destroyed before List returns. row
// stays -1 unless a row is activated. width and height start at the default window size, so a
// first configure event at that size changes nothing.
struct ListLoop {
    bool done = false;
    int row = -1;
    GtkWidget* label = nullptr;
    GtkWidget* scroll = nullptr;
    GtkWidget* layout = nullptr;
    GtkWidget* status = nullptr;
    int width = 400, height = 300;
};

// Returning TRUE keeps GTK from destroying the window itself; List ends its loop and destroys the
// window.
gboolean OnListDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<ListLoop*>(data)->done = true;
    return TRUE;
}

// Escape closes the requester without a choice, as its close box does.
gboolean OnListKey(GtkWidget*, GdkEventKey* ev, gpointer data) {
    // Other keys return FALSE, so they still reach the list and the other widgets.
    if (ev->keyval != GDK_Escape) return FALSE;
    static_cast<ListLoop*>(data)->done = true;
    return TRUE;
}

// The index comes from the selected row, not the activated path; with no selection the requester
// stays open. The first path index is the row in the flat list store.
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
    // Configure events that keep the same size, such as plain moves, are ignored.
    auto* loop = static_cast<ListLoop*>(data);
    if (ev->width == loop->width && ev->height == loop->height) return FALSE;
    loop->width = ev->width;
    loop->height = ev->height;
    // The offsets keep the placement set up in List. At 400 by 300 this gives a label width of
    // 390, a list of 390 by 235 and the status bar at y 275, the same values List starts with.
    gtk_widget_set_size_request(loop->label, std::max(1, ev->width - 10), 20);
    gtk_widget_set_size_request(loop->scroll, std::max(1, ev->width - 10), std::max(1, ev->height - 65));
    gtk_layout_move(GTK_LAYOUT(loop->layout), loop->status, 0, std::max(0, ev->height - 25));
    gtk_widget_set_size_request(loop->status, ev->width, 25);
    return FALSE;
}
}  // namespace

std::string GtkUi::List(const std::string& title, const std::string& prompt, const std::string& columns,
                        const std::string& widths, const std::string& items, WindowId parent) {
    // The requester is a plain modal toplevel window driven by its own loop, not a GtkDialog.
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
    // Placed at the point ListRequesterOrigin derives from the visible parent's position and size;
    // with no visible parent it is centred on the screen.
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

    // Every column is a string column, one per title. Row fields beyond the column count are
    // dropped, and missing fields leave their cells empty.
    const ListColumns cols = ParseColumns(columns, widths);
    std::vector<GType> types(cols.titles.size(), G_TYPE_STRING);
    GtkListStore* store = gtk_list_store_newv(static_cast<gint>(types.size()), types.data());
    for (const std::string& row : SplitRows(items)) {
        const std::vector<std::string> fields = SplitFields(row);
        GtkTreeIter it;
        gtk_list_store_append(store, &it);
        for (size_t i = 0; i < cols.titles.size() && i < fields.size(); ++i)
            gtk_list_store_set(store, &it, static_cast<gint>(i), DisplayText(fields[i]).c_str(), -1);
    }
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view holds its own reference to the store, so dropping this one lets the store go with
    // the view.
    g_object_unref(store);
    atk_object_set_name(gtk_widget_get_accessible(view), "ListRequesterList");
    for (size_t i = 0; i < cols.titles.size(); ++i) {
        GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(
            cols.titles[i].c_str(), gtk_cell_renderer_text_new(), "text", static_cast<gint>(i), NULL);
        gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
        // Widths below 1 are raised to 1.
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
    g_signal_connect(win, "key-press-event", G_CALLBACK(OnListKey), &loop);
    g_signal_connect(view, "row-activated", G_CALLBACK(OnListActivated), &loop);
    g_signal_connect(win, "configure-event", G_CALLBACK(OnListConfigure), &loop);
    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    while (!loop.done) gtk_main_iteration_do(TRUE);
    gtk_widget_destroy(win);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    --modal_;
    // The chosen row index, -1 when the window is closed without a choice, is turned back into a
    // line of items by ChosenLine.
    return ChosenLine(items, loop.row);
}

std::string GtkUi::FileDialog(const std::string& title, const std::string& start, bool folder) {
    ++modal_;
    GtkWidget* d = gtk_file_chooser_dialog_new(
        title.c_str(), ActiveParent(),
        folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_CANCEL,
        GTK_RESPONSE_CANCEL, GTK_STOCK_OPEN, GTK_RESPONSE_ACCEPT, NULL);
    if (!start.empty()) {
        // An existing directory opens the chooser inside it; any other start is given as a file
        // name to preselect.
        if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.c_str());
        else
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), start.c_str());
    }
    std::string result;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        result = Utf8(f);
        // The caller owns the file name GTK returns, hence the g_free after copying it.
        g_free(f);
        // Folder results always end in '/', so "/tmp/x" becomes "/tmp/x/"; an empty result stays
        // empty.
        if (folder && !result.empty() && result.back() != '/') result += '/';
    }
    gtk_widget_destroy(d);
    --modal_;
    return result;
}

// Both wrappers share FileDialog and differ only in the folder flag.
std::string GtkUi::ChooseFile(const std::string& title, const std::string& start) {
    return FileDialog(title, start, false);
}

std::string GtkUi::ChooseFolder(const std::string& title, const std::string& start) {
    return FileDialog(title, start, true);
}

}  // namespace sandock::gui
