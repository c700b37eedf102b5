// The splash and About picture: the embedded 609 x 382 PNG with the version line drawn onto it, and the
// window that shows it.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "sandock/gui/view.h"

namespace sandock::gui {

inline constexpr int kPictureWidth = 609;
inline constexpr int kPictureHeight = 382;
inline constexpr int kVersionTextX = 10;
inline constexpr int kVersionTextY = 354;
inline constexpr int kSplashMs = 5000;

// "Version 2.1 (Build 78)".
std::string VersionText();

// The splash picture with the version line, black on a white text background, at (10, 354).
// The caller owns the result (g_object_unref).
GdkPixbuf* RenderSplashPicture();
// Draws one text line onto a picture (top-left corner at x, y); works without a display.
void DrawTextLine(GdkPixbuf* picture, int x, int y, std::string_view text);

// Shows the picture window. About: titled "Sandock", until any window's close request. Splash: without
// border for `splashMs` milliseconds. Input events of every window are dropped meanwhile.
void ShowPictureWindow(PictureMode mode, int splashMs = kSplashMs);

}  // namespace sandock::gui
