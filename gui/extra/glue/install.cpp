// The program's entry into this module: every hook backed by one Part2 with the GTK picture window.
#include <gtk/gtk.h>

#include "hooks_extra.h"
#include "part2.h"
#include "sandock/gui/picture.h"

namespace sandock::gui {

void InstallExtraHooks(Hooks& hooks) {
    auto part2 = std::make_shared<extra::Part2>(
        [](int mode) {
            extra::ShowPictureWindow(mode == 1 ? extra::PictureMode::About : extra::PictureMode::Splash);
        },
        [] {
            // Runs what is pending (the new layout); input becomes queued events of the loop as usual.
            for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
        });
    extra::InstallPart2(hooks, part2);
}

}  // namespace sandock::gui
