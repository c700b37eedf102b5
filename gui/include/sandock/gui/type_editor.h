// The "Sample-Types" tab of the configuration window: selecting, adding and removing types and editing the
// selected one. The records are the shared sample-type records of the GuiState, edited in place through a
// SampleTypeEditor.
#pragma once

#include "sandock/gui/gui_context.h"

namespace sandock::gui {

class TypeEditor {
  public:
    explicit TypeEditor(GuiContext& gui) : gui_(gui) {}

    // A control event of the tab; false when the control is not one of the tab's.
    bool HandleControl(const Event& event);
    // The types of a freshly loaded profile: the list, nothing selected, the details empty.
    void ShowTypes();

    void SelectType(const Event& event);
    void ShowRecord();
    void FileToolEvent();
    void AddType();
    void RemoveType();
    void DetailEvent(ControlId control);

  private:
    void ClearDetails();

    GuiContext& gui_;
};

}  // namespace sandock::gui
