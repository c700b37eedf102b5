/*
 * Supports the list requester and the delayed wait window. It splits the bar-separated titles and
 * widths and the newline-separated rows, maps a chosen row back to its line, and times when the
 * wait window opens. WaitRequester calls its optional open, close and pumpEvents callbacks: Start
 * arms it, Update opens the window once the delay has passed, and Close hides it and disarms it.
 */
#include "sandock/gui/requester.h"

#include <time.h>

#include "sandock/profile.h"

namespace sandock::gui {

// Keeps empty fields: "a||b|" gives four fields, and an empty text gives one empty field.
std::vector<std::string> SplitFields(std::string_view text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) {
            fields.emplace_back(text.substr(start));
            return fields;
        }
        fields.emplace_back(text.substr(start, bar - start));
        start = bar + 1;
    }
}

std::vector<std::string> SplitRows(std::string_view items) {
    std::vector<std::string> rows;
    size_t start = 0;
    for (;;) {
        size_t lf = items.find('\n', start);
        if (lf == std::string_view::npos) {
            rows.emplace_back(items.substr(start));
            return rows;
        }
        rows.emplace_back(items.substr(start, lf - start));
        start = lf + 1;
    }
}

// A title without a width gets 0.
int ColumnWidth(const std::vector<std::string>& widths, size_t index) {
    if (index >= widths.size()) return 0;
    return static_cast<int>(ParseProfileNumber(widths[index]));
}

ListColumns ParseColumns(std::string_view titles, std::string_view widths) {
    ListColumns c;
    c.titles = SplitFields(titles);
    const std::vector<std::string> w = SplitFields(widths);
    for (size_t i = 0; i < c.titles.size(); ++i) c.widths.push_back(ColumnWidth(w, i));
    return c;
}

// A negative row, or one past the last, gives an empty string, which callers treat like a
// cancelled list.
std::string ChosenLine(std::string_view items, int row) {
    if (row < 0) return "";
    const std::vector<std::string> rows = SplitRows(items);
    return static_cast<size_t>(row) < rows.size() ? rows[static_cast<size_t>(row)] : "";
}

// Subtracting 200 and 150 centres a 400 by 300 window on the parent.
Point ListRequesterOrigin(int parentX, int parentY, int parentW, int parentH) {
    return {parentX + parentW / 2 - 200, parentY + parentH / 2 - 150};
}

static int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Never 0, which means "not started".
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;
}

WaitRequester::WaitRequester(Clock clock) : clock_(clock ? std::move(clock) : Clock(MonotonicMs)) {}

void WaitRequester::Start(const std::string& text, int delayMs, int parentWindow) {
    if (shown_ && close) close();
    shown_ = false;
    text_ = text;
    delayMs_ = delayMs;
    parent_ = parentWindow;
    startMs_ = clock_();
    // A clock that returns 0 would leave the requester unarmed, so 0 becomes 1.
    if (startMs_ == 0) startMs_ = 1;
}

void WaitRequester::Update(bool takeEvents) {
    // Opens the window at most once per Start. Events are pumped on every call when asked, whether
    // the window is shown or not.
    if (startMs_ != 0 && !shown_ && clock_() - startMs_ >= delayMs_) {
        shown_ = true;
        if (open) open(text_, parent_);
    }
    if (takeEvents && pumpEvents) pumpEvents();
}

void WaitRequester::Close() {
    if (shown_ && close) close();
    shown_ = false;
    text_.clear();
    delayMs_ = 0;
    parent_ = 0;
    startMs_ = 0;
}

}  // namespace sandock::gui
