// The owner of sandock-gui's logic: start-up, the body of the one event loop (change detection, dispatch
// to the window controllers, the resizing) and quitting. Each window has its controller over the one
// GuiContext (View, Prompter, Services, program state), so the logic runs headless in tests exactly as
// under GTK.
#pragma once

#include <memory>
#include <string>

#include "sandock/gui/autosize.h"
#include "sandock/gui/config_check.h"
#include "sandock/gui/gui_context.h"
#include "sandock/gui/profile_form.h"
#include "sandock/gui/run_control.h"
#include "sandock/gui/script_preview.h"
#include "sandock/gui/type_editor.h"
#include "sandock/gui/vm_wizard.h"

namespace sandock::gui {

class GuiApp {
  public:
    GuiApp(View& view, Prompter& prompter, Services services);
    ~GuiApp();
    GuiApp(const GuiApp&) = delete;
    GuiApp& operator=(const GuiApp&) = delete;

    GuiContext& gui() { return gui_; }
    View& view() { return gui_.view; }
    Prompter& prompter() { return gui_.prompter; }
    GuiState& state() { return gui_.state; }
    const GuiState& state() const { return gui_.state; }
    // The wait requester; the toolkit wires its window callbacks.
    WaitRequester& waitRequester() { return gui_.wait; }
    Autosize* autosize() { return autosize_.get(); }
    std::string ProfilePath() const { return gui_.ProfilePath(); }

    // The window controllers.
    ProfileForm& form() { return form_; }
    RunControl& runControl() { return run_; }
    TypeEditor& typeEditor() { return types_; }
    ConfigCheck& check() { return check_; }
    VmWizard& vmWizard() { return wizard_; }
    ScriptPreview& preview() { return preview_; }

    // app.cpp: start-up (after both windows exist), one loop iteration after the wait, quitting.
    void Startup();
    void HandleEvent(const Event& event);
    bool QuitRequested() const { return gui_.state.quitRequested; }
    void QuitProcedure();

  private:
    void Dispatch(const Event& event);
    void ControlHandler(const Event& event);
    void MenuHandler(const Event& event);
    // window_resizing.cpp: the automatic resizing.
    void StartResizing();
    void Resize(const Event& event);

    GuiContext gui_;
    TypeEditor types_{gui_};
    ProfileForm form_{gui_, types_};
    RunControl run_{gui_, form_};
    ConfigCheck check_{gui_};
    VmWizard wizard_{gui_};
    ScriptPreview preview_{gui_};
    std::unique_ptr<AutosizeHost> autosizeHost_;
    std::unique_ptr<Autosize> autosize_;
};

}  // namespace sandock::gui
