// The tooltips of both windows (the layout table's tooltip fields), with the legend of the Researcher
// scripts' replacement tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sandock/gui/layout.h"

namespace sandock::gui {

struct Tooltip {
    ControlId control;
    std::string text;
};

// The legend of the replacement tokens, appended to the Researcher script editors' tooltips.
const std::string& TokenLegend();
// Every control's tooltip (63 of them), in the layout table's order.
const std::vector<Tooltip>& Tooltips();
// The text of the Help menu's tooltip item for a flag value.
std::string_view TooltipMenuText(bool showTooltips);

}  // namespace sandock::gui
