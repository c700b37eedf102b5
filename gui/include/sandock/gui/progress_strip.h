// The arithmetic of the progress strip (DrawProgress).
#pragma once

#include "sandock/gui/view.h"

namespace sandock::gui {

// DrawProgress: the strip for a given maximum and value, window inner width and place height.
StripPaint ComputeStrip(double max, double act, int innerWidth, int height);

}  // namespace sandock::gui
