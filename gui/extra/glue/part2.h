// The second GUI module wired into the window program: thin handlers that read the controls through the
// View, call the toolkit-free logic and write the results back. Installed through the program's Hooks.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app.h"
#include "sandock/gui/autosize.h"
#include "sandock/gui/controls.h"
#include "sandock/gui/sample_types.h"

namespace sandock::gui::extra {

// The window program's id of a control, and back (nullopt for controls this module does not name).
ControlId IdOf(Control c);
std::optional<Control> ControlOf(ControlId id);

// Conversions between the program's sample-type records and this module's.
extra::SampleType ToExtra(const gui::SampleType& t);
gui::SampleType FromExtra(const extra::SampleType& t);

class Part2 {
  public:
    // `picture` shows the picture window (mode 0 splash, 1 About); empty: nothing is shown. `settle` lets
    // the toolkit finish pending layout work without dropping any event.
    explicit Part2(std::function<void(int mode)> picture = {}, std::function<void()> settle = {});
    ~Part2();

    void Startup(GuiApp& app);
    void Dispatch(GuiApp& app, const Event& event);
    void AfterEvent(GuiApp& app, const Event& event);
    void ApplyTooltips(GuiApp& app, bool on);
    void Picture(GuiApp& app, int mode);

    // Sample-type editor.
    void SelectType(GuiApp& app, const Event& event);
    void ShowRecord(GuiApp& app);
    void FileToolEvent(GuiApp& app);
    void AddType(GuiApp& app);
    void RemoveType(GuiApp& app);
    void DetailEvent(GuiApp& app, ControlId control);

    // Configuration check; returns the ok flag.
    bool Check(GuiApp& app);
    // Script preview of an editor, or of the focused control for ControlId::None.
    void Preview(GuiApp& app, ControlId editor);
    // VM selection wizard ("..." beside the instance field).
    void VmWizard(GuiApp& app);

    Autosize* autosize() { return autosize_.get(); }

  private:
    class Host;
    std::function<void(int)> picture_;
    std::function<void()> settle_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<Autosize> autosize_;
};

// Fills every hook with the handlers of one shared Part2 instance.
void InstallPart2(Hooks& hooks, std::shared_ptr<Part2> part2);

}  // namespace sandock::gui::extra
