// The tooltips of both windows as the layout table holds them, and the legend of the Researcher scripts'
// replacement tokens.
#include "sandock/gui/tooltips.h"

namespace sandock::gui {

const std::string& TokenLegend() {
    static const std::string legend =
        "\nYou can use replacement-tokens to have full flexibility with scripting. Usable replacement-tokens "
        "are:\n"
        "%md5% ............ The md5sum of the actual sample\n"
        "%sample% ......... The beginning of the result-filename excluding the specific result-filenames you "
        "defined to be returned.\n"
        "%samplesource% ... The string (path) you entered as samplesource.\n"
        "%results% ........ The string (path) you entered as results-folder.\n";
    return legend;
}

const std::vector<Tooltip>& Tooltips() {
    static const std::vector<Tooltip> tips = [] {
        std::vector<Tooltip> all;
        for (const ControlDef& c : Layout())
            if (!c.tooltip.empty()) all.push_back({c.id, c.tooltip});
        return all;
    }();
    return tips;
}

std::string_view TooltipMenuText(bool showTooltips) {
    return showTooltips ? "Disable tooltips" : "Enable tooltips";
}

}  // namespace sandock::gui
