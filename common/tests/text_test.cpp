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

}  // namespace
}  // namespace sandock
