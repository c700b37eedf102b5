/*
 * Tests the GUI's small text helpers and readers without any windows. The helpers covered are
 * character filtering with cursor correction, editor line splitting, progress strip geometry,
 * profile naming and listing, incremental log reading, and the byte-preserving display conversion.
 * Tests that touch files run inside a TempHome, so the profile directory is a fresh one under a
 * private HOME.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "fakes.h"
#include "sandock/gui/input_text.h"
#include "sandock/gui/profile_list.h"
#include "sandock/gui/progress_strip.h"
#include "sandock/gui/run_log_reader.h"

using namespace sandock::gui;
using namespace sandock::gui::test;
using sandock::SplitAtLineFeeds;

// The cursor moves back by the number of removed characters that lie before it. In "sha dy" with
// cursor 4, the blank at index 3 is before the cursor, so the cursor becomes 3.
TEST(FilterText, KeepsAllowedCharactersAndMovesTheCursorBack) {
    struct Case {
        std::string text;
        int cursor;
        std::string allowed, want;
        int wantCursor;
    } cases[] = {
        {"shady", 5, "a-zA-Z0-9_", "shady", 5},     // nothing removed: cursor stays
        {"sha dy", 4, "a-zA-Z0-9_", "shady", 3},    // a blank typed in the middle
        {"my-type", 3, "a-zA-Z0-9_", "mytype", 2},  // hyphen typed after "my"
        {"a_B9", 4, "a-zA-Z0-9_", "a_B9", 4},
        {"x\xc3\xa4", 2, "a-zA-Z0-9_", "x", 1},               // one two-byte character counts once
        {"-", 0, "a-zA-Z0-9_", "", 0},                        // never below 0
        {"exe\nd-ll\n", 9, "a-zA-Z0-9_\n", "exe\ndll\n", 8},  // the suffix editor keeps line feeds
    };
    for (const Case& c : cases) {
        FilterResult r = FilterText(c.text, c.cursor, c.allowed);
        EXPECT_EQ(r.text, c.want) << c.text;
        EXPECT_EQ(r.cursor, c.wantCursor) << c.text;
        // changed is expected to be true exactly when the filter removed something.
        EXPECT_EQ(r.changed, c.text != c.want) << c.text;
    }
    // "0-9_" expands to ten digits plus the underscore, which gives 11.
    EXPECT_EQ(ExpandCharSet("0-9_").size(), 11u);
}

TEST(FilterText, AppliesToAViewControl) {
    MemoryView v;
    v.SetText(ControlId::GenSampleName, "ab cd");
    v.SetCursor(ControlId::GenSampleName, 3);
    // FilterCharacters reads the control's text and cursor from the view and writes both back.
    // With "ab cd" and cursor 3, the blank lies before the cursor, which gives "abcd" with cursor
    // 2.
    FilterCharacters(v, ControlId::GenSampleName, "a-zA-Z0-9_");
    EXPECT_EQ(v.Text(ControlId::GenSampleName), "abcd");
    EXPECT_EQ(v.Cursor(ControlId::GenSampleName), 2);
}

TEST(EditorLines, BlankLinesAreLeftOutAndTheLinesAfterThemKept) {
    EXPECT_EQ(EditorLines("a\n\nb"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(EditorLines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(EditorLines("").empty());
    // A line of only a blank and a tab counts as blank and is left out, like an empty one.
    EXPECT_EQ(EditorLines("\nx\n \t\ny"), (std::vector<std::string>{"x", "y"}));
    // SplitAtLineFeeds with false keeps the empty middle line that EditorLines drops.
    EXPECT_EQ(SplitAtLineFeeds("a\n\nb", false), (std::vector<std::string>{"a", "", "b"}));
}

TEST(ProgressStrip, WidthsFollowTheWindowAndClampTheValue) {
    // W = inner width - 190.
    StripPaint s = ComputeStrip(10, 5, 790, 20);
    // 790 - 190 = 600 pixels wide. Act 5 of max 10 is half, so 300 are white and 300 grey.
    EXPECT_EQ(s.width, 600);
    EXPECT_EQ(s.whiteWidth, 300);
    EXPECT_EQ(s.greyX, 470);
    // The grey part starts where the white ends, so 470 - 300 = 170 is the strip's left edge.
    EXPECT_EQ(s.greyWidth, 300);
    EXPECT_EQ(s.height, 20);
    // max 0 counts as 1; act above max is max (all white).
    s = ComputeStrip(0, 0, 790, 20);
    EXPECT_EQ(s.whiteWidth, 0);
    EXPECT_EQ(s.greyWidth, 600);
    // 890 - 190 = 700 pixels wide. Act 7 is clamped to max 5, so all 700 are white.
    s = ComputeStrip(5, 7, 890, 20);
    EXPECT_EQ(s.width, 700);
    EXPECT_EQ(s.whiteWidth, 700);
    EXPECT_EQ(s.greyWidth, 0);
    // Nearest whole pixel.
    s = ComputeStrip(3, 1, 790, 20);
    // 600 / 3 = 200 exactly. 600 / 7 = 85.71, which rounds to the nearest pixel, 86.
    EXPECT_EQ(s.whiteWidth, 200);
    s = ComputeStrip(7, 1, 790, 20);
    EXPECT_EQ(s.whiteWidth, 86);  // 85.71
}

TEST(ProfileNames, AcceptanceAndSaveAsProposal) {
    EXPECT_TRUE(ProfileNameAcceptable("t"));
    // Blanks, asterisks and double quotes are allowed. Among the names shown, only a slash, a
    // backslash, a tab or an empty name is refused.
    EXPECT_TRUE(ProfileNameAcceptable("with blank*and\"quote"));
    EXPECT_FALSE(ProfileNameAcceptable(""));
    EXPECT_FALSE(ProfileNameAcceptable("a/b"));
    EXPECT_FALSE(ProfileNameAcceptable("a\\b"));
    EXPECT_FALSE(ProfileNameAcceptable("a\tb"));
    // Bytes above ASCII in a name are accepted.
    EXPECT_TRUE(ProfileNameAcceptable("caf\xc3\xa9"));
    EXPECT_EQ(SaveAsProposal("default.pref"), "Copy of default");
    // Every trailing ".pref" goes, not only the last one, and a name without one is kept as it is.
    EXPECT_EQ(SaveAsProposal("a.pref.pref"), "Copy of a");
    EXPECT_EQ(SaveAsProposal("plain"), "Copy of plain");
}

// Only ".pref" files become rows, as "name|rundescription" with the ".pref" cut off and an empty
// description when the key is absent. The text file, the ".pref.log" and the "lockfilemod_"
// directory are all skipped.
TEST(ProfileList, ListsProfilesWithDescriptionAndSkipsLockDirectories) {
    TempHome home;
    const std::string dir = home.profileDir();
    WriteFile(dir + "a.pref", "[general]\nrundescription = first run\n[status]\n");
    WriteFile(dir + "b x.pref", "[status]\n");
    WriteFile(dir + "notes.txt", "x");
    WriteFile(dir + "a.pref.log", "x");
    mkdir((dir + "lockfilemod_a.pref").c_str(), 0755);
    std::vector<std::string> lines = SplitRows(BuildProfileList(dir));
    // Sorted so the check does not depend on the order BuildProfileList gives its rows.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"a|first run", "b x|"}));
}

TEST(LogReading, FollowsTheOffsetAndRestartsWhenTheLogWasCut) {
    TempHome home;
    const std::string log = home.profileDir() + "p.pref.log";
    LogChunk c = ReadLogFrom(log, 0);  // created empty when missing
    EXPECT_TRUE(c.ok);
    EXPECT_TRUE(c.lines.empty());
    EXPECT_TRUE(FileExists(log));
    WriteFile(log, "one\r\ntwo\n");
    c = ReadLogFrom(log, 0);
    EXPECT_EQ(c.lines, (std::vector<std::string>{"one", "two"}));
    // newOffset counts bytes: "one\r\n" is 5 and "two\n" is 4, so 9. The carriage return does not
    // reach the line.
    EXPECT_EQ(c.newOffset, 9);
    WriteFile(log, "one\r\ntwo\nthree\n");
    // From offset 9 only the appended "three" is returned.
    c = ReadLogFrom(log, 9);
    EXPECT_EQ(c.lines, (std::vector<std::string>{"three"}));
    EXPECT_FALSE(c.restarted);
    WriteFile(log, "new\n");
    // 15 was the end of the previous 15-byte content. The new file has only 4 bytes, so the reader
    // starts again from 0 and reports restarted.
    c = ReadLogFrom(log, 15);
    EXPECT_TRUE(c.restarted);
    EXPECT_EQ(c.lines, (std::vector<std::string>{"new"}));
}

// Whatever bytes a profile holds reach the widgets as UTF-8 and come back as they were.
TEST(DisplayText, InvalidBytesShowAsLatin1AndComeBackByteForByte) {
    struct Case {
        const char* name;
        std::string bytes, shown;
    };
    const Case cases[] = {
        {"ascii", "echo C:\\x", "echo C:\\x"},
        {"utf-8 kept",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"latin-1 byte", "C:\\Dok\xFCmente", "C:\\Dok\xC3\xBCmente"},
        {"cut sequence at the end", "a\xC3", "a\xC3\x83"},
        {"overlong form", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"NUL", std::string("a\0b", 3),
         "a\xE2\x90\x80"
         "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DisplayText(c.bytes), c.shown);
        // BytesOfDisplay gets the original bytes too, and for every case it must give them back
        // unchanged, including the NUL and the invalid sequences.
        EXPECT_EQ(BytesOfDisplay(DisplayText(c.bytes), c.bytes), c.bytes);
    }
    // An editor with a Latin-1 line: editing another line keeps that line's bytes; the edited line and a
    // new one are UTF-8 as typed.
    const std::string original =
        "dir C:\\Dok\xFCmente\necho one\nGr\xFC\xDF"
        "e";
    const std::string shown = DisplayText(original);
    // Unchanged lines keep their original bytes. The edited line and the appended one come back as
    // the UTF-8 that was typed, so the edited line's Latin-1 bytes become UTF-8.
    EXPECT_EQ(BytesOfDisplay(sandock::ReplaceAll(shown, "one", "two") + "\nneu \xC3\xBC", original),
              "dir C:\\Dok\xFCmente\necho two\nGr\xFC\xDF"
              "e\nneu \xC3\xBC");
    EXPECT_EQ(BytesOfDisplay(sandock::ReplaceAll(shown, "Gr", "Hr"), original),
              "dir C:\\Dok\xFCmente\necho one\nHr\xC3\xBC\xC3\x9F"
              "e");
    // An empty display yields no bytes, whatever the original held.
    EXPECT_EQ(BytesOfDisplay("", original), "");
}
