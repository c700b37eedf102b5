// Plain helpers of the GUI's forms: the input filter, editor lines, the progress strip arithmetic,
// profile names and lists, and reading the run log from an offset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/gui/view.h"
#include "sandock/lockfile.h"
#include "sandock/text.h"

namespace sandock::gui {

// "a-z", "A-Z" and "0-9" stand for their ranges; every other character for itself.
std::string ExpandCharSet(std::string_view allowed);

struct FilterResult {
    std::string text;
    int cursor = 0;
    bool changed = false;
};
// Keeps only the allowed characters; the cursor moves back by the number of removed characters
// (counted as characters, not bytes) and never below 0.
FilterResult FilterText(std::string_view text, int cursor, std::string_view allowed);
// Applies FilterText to a control of the view.
void FilterCharacters(View& view, ControlId control, std::string_view allowed);

// An editor's lines as they are saved: split at line feeds, blank lines (empty or blanks only) left out.
std::vector<std::string> EditorLines(std::string_view text);

// DrawProgress: the strip for a given maximum and value, window inner width and place height.
StripPaint ComputeStrip(double max, double act, int innerWidth, int height);

// A profile name typed by the user (without extension): not empty, no control characters, no "/" or "\".
bool ProfileNameAcceptable(std::string_view name);
// "Copy of " + the profile name with every "." + its extension removed.
std::string SaveAsProposal(std::string_view profile);
// One line per "*.pref" entry of the directory (lock directories left out): name without ".pref", "|",
// its rundescription. Lines separated by line feeds, in directory order.
std::string BuildProfileList(const std::string& directory);

// Reads the run log from a byte offset to its end. A log shorter than the offset (replaced or cut) is read
// from its start again, which `restarted` tells.
struct LogChunk {
    std::vector<std::string> lines;
    int64_t newOffset = 0;
    bool restarted = false;
    bool skipped = false;
    bool ok = false;
};
// With maxLines > 0 only the last maxLines lines are read (`skipped` tells that earlier ones were left out).
LogChunk ReadLogFrom(const std::string& path, int64_t offset, size_t maxLines = 0);

// One-line values must not break the profile's line structure.
std::string OneLine(std::string_view text);

// Why a lock beside `path` cannot be created at all ("" when it can): its directory is missing or not
// writable. Such a lock fails at once instead of being waited for.
std::string LockImpossible(const std::string& path);

// Why the GUI must not write the file at `path` ("" when it may): its directory cannot be written, or the
// file exists and is write-protected (its own mode bits, whoever runs the GUI).
std::string WriteImpossible(const std::string& path);

// How long the GUI waits for a lock held by another program (the worker holds its locks briefly).
inline constexpr int kLockWaitMs = 15000;
// The lock of a file (profile, settings, run log): nullptr when it cannot be created at all (at once) or
// was not obtained within the wait.
[[nodiscard]] std::unique_ptr<ScopedLock> LockFor(const std::string& name, int waitMs = kLockWaitMs);
// The cause of LockFor's last failure for that name, for the message to the user.
std::string LockFailure(const std::string& name);

// Profile values are bytes; the toolkit takes only UTF-8. DisplayText shows valid UTF-8 as it is and every
// other byte as the Latin-1 character of that value (a path written in Latin-1 reads naturally), so no
// value ever reaches a widget empty or cut. BytesOfDisplay turns a widget's text back: unchanged, it gives
// `original` byte for byte; otherwise every line that is still shown as one of the original's lines gets
// that line's bytes back, and edited or new lines stay UTF-8 as typed.
std::string DisplayText(std::string_view bytes);
std::string BytesOfDisplay(std::string_view shown, std::string_view original);

// The field's text as a decimal number (the profile's reading: blanks, sign, digits), clamped to 32 bits.
int32_t FieldNumber(std::string_view text);

}  // namespace sandock::gui
