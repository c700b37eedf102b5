// The item format of the list requester and the state of the wait requester, without any toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sandock::gui {

// Fields of a "|"-separated text ("a||b" gives three fields; "" gives one empty field).
std::vector<std::string> SplitFields(std::string_view text);
// Rows of an items text: one per line feed plus one (a trailing line feed gives an empty last row).
std::vector<std::string> SplitRows(std::string_view items);
// The numeric value of a width field as the dialect reads numbers (an empty or missing field gives 0).
int ColumnWidth(const std::vector<std::string>& widths, size_t index);

struct ListColumns {
    std::vector<std::string> titles;
    std::vector<int> widths;
};
// Column count = fields of the titles; widths taken field by field (missing ones are 0).
ListColumns ParseColumns(std::string_view titles, std::string_view widths);
// The result for a chosen row: that line of the items text, exactly as passed; "" for no row.
std::string ChosenLine(std::string_view items, int row);

// Window geometry of the list requester relative to its parent: centred over it with integer halves.
struct Point {
    int x = 0, y = 0;
};
Point ListRequesterOrigin(int parentX, int parentY, int parentW, int parentH);

// The wait requester's state machine; the toolkit opens and closes the actual window through callbacks.
class WaitRequester {
  public:
    using Clock = std::function<int64_t()>;  // milliseconds of a monotonic counter
    explicit WaitRequester(Clock clock = nullptr);

    void Start(const std::string& text, int delayMs, int parentWindow);
    // Opens the window (through `open`) once the delay has passed; pumps events when asked to.
    void Update(bool takeEvents);
    void Close();

    bool started() const { return startMs_ != 0; }
    bool shown() const { return shown_; }
    const std::string& text() const { return text_; }
    int parent() const { return parent_; }

    std::function<void(const std::string& text, int parent)> open;
    std::function<void()> close;
    std::function<void()> pumpEvents;

  private:
    Clock clock_;
    int64_t startMs_ = 0;
    int delayMs_ = 0;
    int parent_ = 0;
    std::string text_;
    bool shown_ = false;
};

}  // namespace sandock::gui
