/*
 * Checks the worker's small helpers: MD5 digests of a byte string and of a file, which must match
 * for the same content, extension parsing, case-sensitive and case-insensitive replacement, blank
 * trimming, a marker file that counts only once it has content, and an exclusive copy that refuses
 * a symbolic link when told not to follow one. Each test that touches the disk works in its own
 * test::TempDir and appends file names straight onto its path().
 */
#include "sandock/worker/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_support.h"

namespace sandock::worker {
namespace {

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // A single file named "f" is rewritten for every case, so each file digest is computed over
    // exactly the bytes that the same case's string digest used, including the empty file.
    test::TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(Md5OfBytes(c.text), c.digest);
        ASSERT_TRUE(WriteTextFile(dir.path() + "f", c.text));
        // value_or("") turns a read failure into an empty string, which can never equal a 32-digit
        // digest, so a failure shows as a mismatch rather than stopping the loop.
        EXPECT_EQ(Md5OfFile(dir.path() + "f").value_or(""), c.digest);
    }
}

TEST(Md5, LargeFileAndUnreadable) {
    test::TempDir dir;
    std::string big(300000, 'x');
    // Because 7 is odd, i * 7 truncated to a char steps through all 256 byte values, zero
    // included, every 256 bytes, so the streamed file digest is compared with the in-memory digest
    // over varied binary content.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(WriteTextFile(dir.path() + "big", big));
    EXPECT_EQ(Md5OfFile(dir.path() + "big").value_or(""), Md5OfBytes(big));
    // A missing file reports the standard strerror text for ENOENT as its cause.
    EXPECT_EQ(Md5OfFile(dir.path() + "missing").cause(), std::strerror(ENOENT));
    EXPECT_EQ(Md5OfFile(dir.path()).errorNumber(), EISDIR);  // a directory cannot be read as a file
}

// Only the last dot in the file-name part counts: "/s.d/noext" gives "" despite the dot in the
// directory, "name." gives "", ".hidden" gives "hidden", and the case of the letters is kept.
TEST(Text, ExtensionOfFileNamePartOnly) {
    struct Case {
        const char* path;
        const char* ext;
    } cases[] = {{"/s/a.exe", "exe"},
                 {"/s/a.tar.gz", "gz"},
                 {"/s.d/noext", ""},
                 {"name.", ""},
                 {"/s/.hidden", "hidden"},
                 {"a.EXE", "EXE"},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(Extension(c.path), c.ext) << c.path;
    EXPECT_EQ(Dotted("exe"), ".exe");
    // Dotted adds the dot only to a non-empty extension.
    EXPECT_EQ(Dotted(""), "");
}

TEST(Text, ReplaceCaseInsensitiveAllOccurrences) {
    EXPECT_EQ(ReplaceAllIgnoreCase("a %SAMPLE% b %Sample%", "%sample%", "X"), "a X b X");
    // Matching resumes after each replaced span: the leading "%sample%" becomes "Y", and the
    // remaining "sample%" no longer starts with a percent sign, so it stays.
    EXPECT_EQ(ReplaceAllIgnoreCase("%sample%sample%", "%sample%", "Y"), "Ysample%");
    // ReplaceAll is case-sensitive, so the upper-case token survives.
    EXPECT_EQ(ReplaceAll("%vmid% %VMID%", "%vmid%", "v"), "v %VMID%");
    EXPECT_EQ(TrimBlanks(" \t x y \t"), "x y");
}

// A marker counts only when it is a file with content: an absent file, an empty file and a
// directory all read as not present.
TEST(Files, MarkerCountsOnlyWithContent) {
    test::TempDir dir;
    EXPECT_FALSE(MarkerPresent(dir.path() + "m"));
    ASSERT_TRUE(WriteTextFile(dir.path() + "m", ""));
    EXPECT_FALSE(MarkerPresent(dir.path() + "m"));
    ASSERT_TRUE(WriteTextFile(dir.path() + "m", "Ready!"));
    EXPECT_TRUE(MarkerPresent(dir.path() + "m"));
    EXPECT_FALSE(MarkerPresent(dir.path()));
}

// The other file primitives are tested with sandock/fs.h in common/tests/fs_test.cpp.
TEST(ExchangeCopies, LinkAsSourceRefusedWithNoFollow) {
    test::TempDir d;
    std::ofstream(d.path() + "real") << "x";
    ASSERT_EQ(::symlink((d.path() + "real").c_str(), (d.path() + "link").c_str()), 0);
    // With no-follow set, a link as the source fails with ELOOP and leaves no copy behind;
    // Md5OfFile with the same flag fails the same way.
    EXPECT_EQ(CopyFileExclusive(d.path() + "link", d.path() + "copy", true).errorNumber(), ELOOP);
    EXPECT_FALSE(IsRegularFile(d.path() + "copy"));
    EXPECT_EQ(Md5OfFile(d.path() + "link", true).errorNumber(), ELOOP);
}

}  // namespace
}  // namespace sandock::worker
