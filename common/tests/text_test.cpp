/*
 * Unit tests that pin the byte-level behaviour of the text helpers: replacement, ASCII
 * lower-casing, trimming, control-byte detection, masking, cutting and hex escaping. Most tests
 * run a table of rows through two helpers at once, and each check streams the input into its
 * failure message.
 */
#include "sandock/text.h"

#include <gtest/gtest.h>

namespace sandock {
namespace {

TEST(Text, ReplaceAndLowerCase) {
    EXPECT_EQ(ReplaceAll("a-b-c", "-", "--"), "a--b--c");  // replaced text is not searched again
    EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");          // an empty pattern changes nothing
    // The match ignores case only for ASCII letters, so "%SAMPLE%" and "%Sample%" both match, and
    // the trailing x after the second match is kept.
    EXPECT_EQ(ReplaceAllIgnoreCase("%SAMPLE% %Sample%x", "%sample%", "s.exe"), "s.exe s.exex");
    EXPECT_EQ(ReplaceAllIgnoreCase("\xC4%sample%", "%SAMPLE%", "y"), "\xC4y");  // bytes above 127 kept
    EXPECT_EQ(ToLowerAscii("AbC-\xC4"), "abc-\xC4");
}

TEST(Text, TrimmingAndControlCharacters) {
    struct Case {
        const char* text;
        // TrimBlanks strips spaces and tabs from both ends, while TrimChars strips only the bytes
        // it is given; the row " \t " shows TrimChars stopping at the tab and leaving "\t".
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
    // Bytes 0x80 and 0xFF do not count as control characters; tab, line feed, escape, DEL and NUL
    // do.
    EXPECT_FALSE(HasControlCharacters("plain name.exe \x80\xFF"));
    for (const char* bad : {"a\nb", "\x1b[2J", "tab\t", "del\x7f"})
        EXPECT_TRUE(HasControlCharacters(bad)) << bad;
    // The explicit length keeps the embedded NUL inside the view; a plain literal would end at it.
    EXPECT_TRUE(HasControlCharacters(std::string_view("nul\0x", 5)));
}

TEST(Text, PrintableMasksControlCharactersAndTheHeadCutsLongTexts) {
    struct Case {
        std::string_view text;
        size_t maxBytes;
        const char* printable;
        const char* head;
    };
    // Printable turns each control byte into one '?', keeping the length. PrintableHead cuts the
    // masked text after maxBytes bytes and adds "..." only when something was cut: "0123456789"
    // with 4 gives "0123...", while the 8 bytes of "plain \x80\xFF" fit exactly.
    const Case cases[] = {
        {"plain \x80\xFF", 8, "plain \x80\xFF", "plain \x80\xFF"},
        {"a\nforged | line\r\x1b[2J\x7f", 100, "a?forged | line??[2J?", "a?forged | line??[2J?"},
        {std::string_view("nul\0x", 5), 5, "nul?x", "nul?x"},
        {"0123456789", 4, "0123456789", "0123..."},
        {"ab\ncd", 3, "ab?cd", "ab?..."},
        {"", 0, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Printable(c.text), c.printable) << c.text;
        EXPECT_EQ(PrintableHead(c.text, c.maxBytes), c.head) << c.text;
    }
}

TEST(Text, HexEscapedWritesControlsAsHex) {
    struct Case {
        std::string_view text, also;
        bool c1;
        const char* escaped;
    };
    // HexEscaped writes tab, CR, LF, escape, DEL and NUL as lowercase \xNN and leaves backslashes
    // alone unless they are listed in `also`. The pair \xc2\x9b is escaped byte by byte only while
    // c1 is true, \xc2\xa0, a lone \xff and a trailing lone \xc2 stay as they are, and the bytes
    // listed in `also` (';' and '\') become \x3b and \x5c.
    const Case cases[] = {
        {"C:\\x\\y.dll", "", true, "C:\\x\\y.dll"},
        {"a\tb\nc\r\x1b\x7f", "", true, "a\\x09b\\x0ac\\x0d\\x1b\\x7f"},
        {std::string_view("nul\0x", 5), "", true, "nul\\x00x"},
        {"csi \xc2\x9b ok \xc2\xa0 \xff", "", true, "csi \\xc2\\x9b ok \xc2\xa0 \xff"},
        {"csi \xc2\x9b", "", false, "csi \xc2\x9b"},
        {"a;b\\c", ";\\", true, "a\\x3bb\\x5cc"},
        {"end \xc2", "", true, "end \xc2"},
    };
    for (const Case& c : cases) EXPECT_EQ(HexEscaped(c.text, c.also, c.c1), c.escaped) << c.text;
}

}  // namespace
}  // namespace sandock
