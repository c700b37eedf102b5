#include <gtest/gtest.h>

#include "sandock/gui/form.h"

using namespace sandock::gui;
using sandock::ReplaceAll;
using sandock::ReplaceAllIgnoreCase;

TEST(TextHelpers, EditorLinesKeepEmptyLinesButAnEmptyEditorHasNone) {
    EXPECT_TRUE(SplitLines("").empty());
    EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitLines("a\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(JoinLines({"a", "", "b"}), "a\n\nb");
}

TEST(TextHelpers, ReplaceIgnoringCaseDoesNotRescanReplacedText) {
    EXPECT_EQ(ReplaceAllIgnoreCase("x %SAMPLE% %Sample%", "%sample%", "%sample%!"), "x %sample%! %sample%!");
    EXPECT_EQ(ReplaceAll("{a}{b}", "{", "content_of_"), "content_of_a}content_of_b}");
}

TEST(TextHelpers, FieldNumberClampsToThirtyTwoBits) {
    EXPECT_EQ(FieldNumber(" 42"), 42);
    EXPECT_EQ(FieldNumber(""), 0);
    EXPECT_EQ(FieldNumber("99999999999"), 2147483647);
}
