#include "sandock/text.h"

#include <gtest/gtest.h>

namespace sandock {
namespace {

TEST(Text, ReplaceAndLowerCase) {
    EXPECT_EQ(ReplaceAll("a-b-c", "-", "--"), "a--b--c");  // replaced text is not searched again
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");          // an empty pattern changes nothing
    EXPECT_EQ(ReplaceAllIgnoreCase("%SAMPLE% %Sample%x", "%sample%", "s.exe"), "s.exe s.exex");
    EXPECT_EQ(ReplaceAllIgnoreCase("\xC4%sample%", "%SAMPLE%", "y"), "\xC4y");  // bytes above 127 kept
    EXPECT_EQ(ToLowerAscii("AbC-\xC4"), "abc-\xC4");
}

TEST(Text, TrimmingAndControlCharacters) {
    struct Case {
        const char* text;
        const char* blanksTrimmed;
        const char* spacesTrimmed;
    };
    // Only the ends change; line ends are no blanks; all-blank texts become empty.
    const Case cases[] = {
        {" \t x y \t", "x y", "\t x y \t"}, {"", "", ""}, {" \t ", "", "\t"}, {"a", "a", "a"},
        {"\na \n", "\na \n", "\na \n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrimBlanks(c.text), c.blanksTrimmed) << c.text;
        EXPECT_EQ(TrimChars(c.text, " "), c.spacesTrimmed) << c.text;
    }
    EXPECT_FALSE(HasControlCharacters("plain name.exe \x80\xFF"));
    for (const char* bad : {"a\nb", "\x1b[2J", "tab\t", "del\x7f"})
        EXPECT_TRUE(HasControlCharacters(bad)) << bad;
    EXPECT_TRUE(HasControlCharacters(std::string_view("nul\0x", 5)));
}

}  // namespace
}  // namespace sandock
