// What the GTK layer's files share: the one GtkUi of the program for the C callbacks, control ids on widgets.
#pragma once

#include <string>

#include "gtk_ui.h"

namespace sandock::gui {

extern GtkUi* g_ui;

inline constexpr const char* kIdKey = "sandock-id";
// The control id stored on a widget (ControlId::None for none).
ControlId IdOf(gpointer obj);

inline std::string Utf8(const gchar* s) {
    return s ? std::string(s) : std::string();
}

}  // namespace sandock::gui
