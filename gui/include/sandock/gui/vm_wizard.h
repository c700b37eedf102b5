// The VM selection wizard of the configuration window: the VirtualBox client's machine list (through the
// services), parsed by vm_list.h, offered in a list requester; the chosen machine's id goes into the VM
// instance field.
#pragma once

#include "sandock/gui/gui_context.h"

namespace sandock::gui {

class VmWizard {
  public:
    explicit VmWizard(GuiContext& gui) : gui_(gui) {}

    // A click on the VM chooser; false for every other control.
    bool HandleControl(const Event& event);
    void Run();

  private:
    GuiContext& gui_;
};

}  // namespace sandock::gui
