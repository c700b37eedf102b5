// The main window's run control: the status refresh, the log view, START, STOP, RESET and the
// sample-source chooser.
#pragma once

#include "sandock/gui/gui_context.h"
#include "sandock/gui/profile_form.h"

namespace sandock::gui {

class RunControl {
  public:
    RunControl(GuiContext& gui, ProfileForm& form) : gui_(gui), form_(form) {}

    // A control event of the main window's run controls; false when the control is none of them.
    bool HandleControl(const Event& event);

    void StatusRefresh();
    void RefreshLogView();
    void SetRunControls(bool workerRunning);
    void StartWorker();
    void StopRequest();
    void ResetRequest();
    void SourceChooser();

  private:
    [[nodiscard]] bool WriteQuitRequest(const StatusUpdate& update);
    bool OnlineCheckWithWaitWindow();

    GuiContext& gui_;
    ProfileForm& form_;
};

}  // namespace sandock::gui
