#include "sandock/gui/layout.h"

namespace sandock::gui {

const std::vector<ControlDef>& Layout() {
    static const std::vector<ControlDef> table = {
#define SANDOCK_GUI_ROW(id, win, parent, kind, text, x, y, w, h) \
    {ControlId::id, #id, WindowId::win, ControlId::parent, Kind::kind, text, {x, y, w, h}},
        SANDOCK_GUI_CONTROLS(SANDOCK_GUI_ROW)
#undef SANDOCK_GUI_ROW
    };
    return table;
}

const ControlDef& Def(ControlId id) {
    return Layout()[static_cast<size_t>(id)];
}

const WindowDef& Window(WindowId id) {
    static const WindowDef main{WindowId::Main, "MainWindow", "SANDOCK", 237, 323, 790, 320, 790, 320};
    static const WindowDef config{
        WindowId::Config, "ConfigurationWindow", "SANDOCK - Configuration", 234, 38, 800, 540, 800, 540};
    return id == WindowId::Main ? main : config;
}

const std::vector<MenuDef>& Menus() {
    static const std::vector<MenuDef> menus = {
        {MenuId::New, "File", "New configuration ...", "MenuNew"},
        {MenuId::Open, "File", "Open configuration ...", "MenuOpen"},
        {MenuId::Save, "File", "Save configuration", "MenuSave"},
        {MenuId::SaveAs, "File", "Save configuration as ...", "MenuSaveAs"},
        {MenuId::Revert, "File", "Revert to saved", "MenuRevert"},
        {MenuId::None, "File", "", ""},
        {MenuId::Quit, "File", "Quit", "MenuQuit"},
        {MenuId::Tooltips, "Help", "Tooltips", "MenuTooltips"},
        {MenuId::None, "Help", "", ""},
        {MenuId::About, "Help", "About ...", "MenuAbout"},
    };
    return menus;
}

}  // namespace sandock::gui
