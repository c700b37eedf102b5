/*
 * Computes the white (done) and grey (remaining) parts of the painted strip. A max of 0 counts as
 * 1, and act is capped at max. With innerWidth 590, act 25 and max 100, width is 400, white is 100
 * and grey is 300, starting at x+100.
 */
#include "sandock/gui/progress_strip.h"

#include <cmath>

namespace sandock::gui {

StripPaint ComputeStrip(double max, double act, int innerWidth, int height) {
    if (max == 0) max = 1;
    if (act > max) act = max;
    StripPaint s;
    s.width = innerWidth - 190;
    s.height = height;
    const double w = s.width;
    s.whiteWidth = static_cast<int>(std::lround(act / max * w));
    s.greyX = s.x + static_cast<int>(std::lround(act / max * w));
    s.greyWidth = static_cast<int>(std::lround((max - act) / max * w));
    s.painted = true;
    return s;
}

}  // namespace sandock::gui
