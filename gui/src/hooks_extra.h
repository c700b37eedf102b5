// The entry point of the second GUI module (gui/extra/, library sandock_gui_extra). When that module is
// built, sandock-gui calls InstallExtraHooks once before any window exists, so it can fill in the hooks
// (see docs/gui-internals.md).
#pragma once

#include "app.h"

namespace sandock::gui {

// Implemented in gui/extra/.
void InstallExtraHooks(Hooks& hooks);

}  // namespace sandock::gui
