/*
 * Checks the text helpers behind the editor fields: line splitting and joining, token replacement,
 * and number parsing.
 */
#include <gtest/gtest.h>

#include "sandock/gui/input_text.h"

using namespace sandock::gui;
using sandock::JoinLines;
using sandock::ReplaceAll;
using sandock::ReplaceAllIgnoreCase;
using sandock::SplitAtLineFeeds;

TEST(TextHelpers, EditorLinesKeepEmptyLinesButAnEmptyEditorHasNone) {
    // An empty editor yields no lines rather than one empty line, while a trailing line feed adds
    // an empty last line.
    EXPECT_TRUE(SplitAtLineFeeds("", true).empty());
    EXPECT_EQ(SplitAtLineFeeds("a\n\nb", true), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitAtLineFeeds("a\n", true), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(JoinLines({"a", "", "b"}), "a\n\nb");
}

TEST(TextHelpers, ReplaceIgnoringCaseDoesNotRescanReplacedText) {
    // After each replacement the scan continues past the inserted text, so a replacement that
    // contains the pattern neither loops nor grows.
    EXPECT_EQ(ReplaceAllIgnoreCase("x %SAMPLE% %Sample%", "%sample%", "%sample%!"), "x %sample%! %sample%!");
    EXPECT_EQ(ReplaceAll("{a}{b}", "{", "content_of_"), "content_of_a}content_of_b}");
}

TEST(TextHelpers, FieldNumberClampsToThirtyTwoBits) {
    EXPECT_EQ(FieldNumber(" 42"), 42);
    EXPECT_EQ(FieldNumber(""), 0);
    // Values beyond int range saturate at 2147483647 instead of wrapping. Leading spaces are
    // skipped, and empty text gives 0.
    EXPECT_EQ(FieldNumber("99999999999"), 2147483647);
}
