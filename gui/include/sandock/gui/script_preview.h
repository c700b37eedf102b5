// The preview of a script editor's text as the worker will run it (preview.h builds it), in a message
// box: from the preview buttons and from F1 in an editor.
#pragma once

#include "sandock/gui/gui_context.h"

namespace sandock::gui {

class ScriptPreview {
  public:
    explicit ScriptPreview(GuiContext& gui) : gui_(gui) {}

    // A click on a preview button; false for every other control.
    bool HandleControl(const Event& event);
    // The preview of an editor, or of the focused control for ControlId::None.
    void Show(ControlId editor);

  private:
    GuiContext& gui_;
};

}  // namespace sandock::gui
