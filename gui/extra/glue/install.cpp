// The program's entry into this module: every hook backed by one Part2 with the GTK picture window.
#include "hooks_extra.h"
#include "part2.h"
#include "sandock/gui/picture.h"

namespace sandock::gui {

void InstallExtraHooks(Hooks& hooks) {
    auto part2 = std::make_shared<extra::Part2>([](int mode) {
        extra::ShowPictureWindow(mode == 1 ? extra::PictureMode::About : extra::PictureMode::Splash);
    });
    extra::InstallPart2(hooks, part2);
}

}  // namespace sandock::gui
