// "Check" of the configuration window: the checks of profile_check.h over the values shown, the result and
// the control at fault painted.
#pragma once

#include "sandock/gui/gui_context.h"

namespace sandock::gui {

class ConfigCheck {
  public:
    explicit ConfigCheck(GuiContext& gui) : gui_(gui) {}

    // A click on "Check"; false for every other control.
    bool HandleControl(const Event& event);
    // Checks the values shown; true when they passed.
    bool Check();

  private:
    GuiContext& gui_;
};

}  // namespace sandock::gui
