/*
 * Checks line splitting and joining, case-insensitive replacement, and the clamping of field
 * numbers to 32 bits.
 */
#include "sandock/gui/text_util.h"

#include <gtest/gtest.h>

using namespace sandock::gui::extra;
using sandock::ReplaceAll;
using sandock::ReplaceAllIgnoreCase;

TEST(TextUtil, EditorLinesKeepEmptyLinesButAnEmptyEditorHasNone) {
    EXPECT_TRUE(EditorLines("").empty());
    EXPECT_EQ(EditorLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(EditorLines("a\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(JoinLines({"a", "", "b"}), "a\n\nb");
}

// The replacement contains the token itself. Getting "%sample%!" once per match shows that the
// search resumes after each inserted text.
TEST(TextUtil, ReplaceIgnoringCaseDoesNotRescanReplacedText) {
    EXPECT_EQ(ReplaceAllIgnoreCase("x %SAMPLE% %Sample%", "%sample%", "%sample%!"), "x %sample%! %sample%!");
    EXPECT_EQ(ReplaceAll("{a}{b}", "{", "content_of_"), "content_of_a}content_of_b}");
}

// An empty field reads as 0.
TEST(TextUtil, FieldNumberClampsToThirtyTwoBits) {
    EXPECT_EQ(FieldNumber(" 42"), 42);
    EXPECT_EQ(FieldNumber(""), 0);
    EXPECT_EQ(FieldNumber("99999999999"), 2147483647);
}
