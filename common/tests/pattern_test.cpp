// The one PCRE2 wrapper: what compiles (the GUI's check and the worker's typing agree through it), what
// matches, and the library's text for what does not compile.
#include "sandock/pattern.h"

#include <gtest/gtest.h>

namespace sandock {
namespace {

TEST(Pattern, CompileAndSearch) {
    Pattern r;
    ASSERT_TRUE(r.Compile("for MS Windows.*\\(DLL\\)"));
    EXPECT_TRUE(r.Search("PE32 executable (DLL) (GUI) Intel 80386, for MS Windows (DLL)"));
    EXPECT_FALSE(r.Search("PE32 executable (DLL) (GUI) Intel 80386, for MS Windows"));
    ASSERT_TRUE(r.Compile(""));
    EXPECT_TRUE(r.Search(""));
    EXPECT_FALSE(r.Compile("(unclosed"));
    EXPECT_FALSE(r.valid());
    EXPECT_FALSE(r.Search("unclosed"));
    EXPECT_NE(r.error().find("missing closing parenthesis"), std::string::npos) << r.error();
}

TEST(Pattern, MatchesLeftToRightAndPastEmptyOnes) {
    Pattern entry;
    ASSERT_TRUE(entry.Compile("\".*?\" {.*?}"));
    const std::string text = "\"a\" {1}\n\"b c\" {2}\n";
    const auto matches = entry.Matches(text);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(text.substr(matches[0].first, matches[0].second - matches[0].first), "\"a\" {1}");
    EXPECT_EQ(text.substr(matches[1].first, matches[1].second - matches[1].first), "\"b c\" {2}");

    Pattern empty;
    ASSERT_TRUE(empty.Compile("x*"));
    EXPECT_EQ(empty.Matches("ab").size(), 3u);  // before a, before b, at the end
}

}  // namespace
}  // namespace sandock
