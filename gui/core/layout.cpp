/*
 * Holds the GUI's static description: the control table expanded from the SANDOCK_GUI_CONTROLS row
 * list, the two windows' titles and sizes, and the menu entries. Layout builds its table once and
 * hands out a reference; Def indexes it by ControlId, so the rows must come in the same order as
 * the ControlId values. The helpers at the top assemble tooltip text that several rows share.
 */
#include "sandock/gui/layout.h"

#include "sandock/gui/tooltips.h"

namespace sandock::gui {

namespace {

// The parts several rows' tooltips share.
constexpr const char* kPreviewTip = "Preview the script with replacements.";
constexpr const char* kKillStopTip =
    "A dirty bugfix for a seldom hanging-issue in the VBox commandline-tool. (for stopping the VM)";
constexpr const char* kKillRevertTip =
    "A dirty bugfix for a seldom hanging-issue in the VBox commandline-tool. (for reverting the VM)";

// The verb is set into the shared sentence, so "start" gives "Command to start a virtual machine
// ...".
std::string CommandTip(std::string_view verb) {
    return "Command to " + std::string(verb) +
           " a virtual machine of the vm-solution of your taste/decision - even if not natively supported by "
           "Sandock.\nYou can use %vmid% as replacement-token for the id of the virtual machine instance "
           "(only "
           "for VBox).";
}

// A Researcher script editor's tooltip: its text, the legend of the replacement tokens and the F1 hint.
std::string ResearcherScriptTip(std::string_view text) {
    return std::string(text) + TokenLegend() + "\nPress [F1] for a preview.";
}

}  // namespace

// Each row of SANDOCK_GUI_CONTROLS expands to one ControlDef, and #id turns the control's
// identifier into its name string.
const std::vector<ControlDef>& Layout() {
    static const std::vector<ControlDef> table = {
#define SANDOCK_GUI_ROW(id, win, parent, kind, text, x, y, w, h, spoken, tooltip) \
    {ControlId::id, #id, WindowId::win, ControlId::parent, Kind::kind, text, {x, y, w, h}, spoken, tooltip},
        SANDOCK_GUI_CONTROLS(SANDOCK_GUI_ROW)
#undef SANDOCK_GUI_ROW
    };
    return table;
}

// Indexes with no bounds check, assuming row i of the table holds the control whose ControlId
// value is i.
const ControlDef& Def(ControlId id) {
    return Layout()[static_cast<size_t>(id)];
}

const WindowDef& Window(WindowId id) {
    static const WindowDef main{WindowId::Main, "MainWindow", "SANDOCK", 237, 323, 790, 320, 790, 320};
    static const WindowDef config{
        WindowId::Config, "ConfigurationWindow", "SANDOCK - Configuration", 234, 38, 800, 540, 800, 540};
    // Any WindowId other than Main yields the configuration window.
    return id == WindowId::Main ? main : config;
}

const std::vector<MenuDef>& Menus() {
    // Entries with MenuId::None and empty text stand between groups of a menu; MemoryView skips
    // them.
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
