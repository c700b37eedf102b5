// The report's own rules: finding levels, result-name parts, original names from a run log, and the
// escaping that keeps guest texts inert.
#include "report.h"

#include <string>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

using sandock::report::Level;

// Each case is one plug-in output line. As these cases show, a level comes only from a lowercase
// level letter at the very start followed by ';', and the text is what follows the ';'. Any other
// line gets kOther, with the whole line as its text.
TEST(ReportTest, FindingLevels) {
    struct Case {
        const char* line;
        Level level;
        const char* text;
    } cases[] = {
        {"a;Serious", Level::kSerious, "Serious"},
        {"w;Noteworthy", Level::kNoteworthy, "Noteworthy"},
        {"i;", Level::kInformation, ""},
        {"x;unknown level", Level::kOther, "x;unknown level"},
        {"A;capital is no level", Level::kOther, "A;capital is no level"},
        {"  a;leading blanks", Level::kOther, "  a;leading blanks"},
        {"a", Level::kOther, "a"},
    };
    for (const auto& c : cases) {
        // The plug-in name given here is stored unchanged in every finding, whatever the line
        // holds.
        sandock::report::Finding f = sandock::report::ParseFinding(c.line, "p.psp");
        EXPECT_EQ(f.level, c.level) << c.line;
        EXPECT_EQ(f.text, c.text) << c.line;
        // line always keeps the raw input, even when text is only the part after the level.
        EXPECT_EQ(f.line, c.line);
        EXPECT_EQ(f.plugin, "p.psp");
    }
}

// NameParts splits a log name at "++". Per the first case, the prefix is everything before the
// last "++", md5 is the part before the first "++", and machine and type are the "+"-separated
// parts between them.
TEST(ReportTest, NameParts) {
    sandock::report::Sample s;
    sandock::report::NameParts("0123456789abcdef0123456789abcdef++00+exe++sandock.log2", &s);
    EXPECT_EQ(s.prefix, "0123456789abcdef0123456789abcdef++00+exe");
    EXPECT_EQ(s.md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(s.machine, "00");
    EXPECT_EQ(s.type, "exe");
    // A type name may hold "+" itself.
    sandock::report::Sample plus;
    // Only the first "+" after the machine separates: "07+my+type" gives machine "07" and type
    // "my+type".
    sandock::report::NameParts("abc++07+my+type++sandock.log2", &plus);
    EXPECT_EQ(plus.machine, "07");
    EXPECT_EQ(plus.type, "my+type");
    // A log name that does not follow the rules still names a sample.
    sandock::report::Sample odd;
    // With no "++" at all, the whole name becomes md5 and type stays empty.
    sandock::report::NameParts("oddsandock.log2", &odd);
    EXPECT_EQ(odd.md5, "oddsandock.log2");
    EXPECT_EQ(odd.type, "");
}

// IsSafeUrl, per these cases: only http, https and ftp, in any letter case and followed by "://",
// pass. A leading blank, an embedded control character, any other scheme, a missing "//" or an
// empty text all fail.
TEST(ReportTest, UrlSchemes) {
    struct Case {
        const char* url;
        bool safe;
    } cases[] = {
        {"http://example.test/", true},
        {"HTTPS://example.test/a?b=c#d", true},
        {"ftp://files.example.test/x", true},
        {"javascript://%0Aalert(1)", false},
        {"JaVaScRiPt:alert(1)", false},
        {" http://example.test/", false},
        {"java\nscript://x", false},
        {"http://exa\tmple.test/", false},
        {"data://text/html,x", false},
        {"file:///etc/passwd", false},
        {"http:example.test", false},
        {"://x", false},
        {"", false},
    };
    // The URL is streamed with each failed check so the failing case is named.
    for (const auto& c : cases) EXPECT_EQ(sandock::report::IsSafeUrl(c.url), c.safe) << c.url;
}

TEST(ReportTest, EscapingAndPaths) {
    EXPECT_EQ(sandock::report::HtmlEscape("<a href=\"x\" title='y'>&</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
    // The length 3 is given so the literal keeps its NUL byte, which must come out as the
    // replacement character reference.
    EXPECT_EQ(sandock::report::HtmlEscape(std::string("a\0b", 3)), "a&#65533;b");
    // EncodePath keeps "/", "." and "+" as they are but percent-encodes the blank.
    EXPECT_EQ(sandock::report::EncodePath("../r/abc++00+exe++screen shot.png"), "../r/abc++00+exe++screen%20shot.png");
    EXPECT_EQ(sandock::report::EncodePath("x\"<>#?%:\n\xff"), "x%22%3C%3E%23%3F%25%3A%0A%FF");
    // Encoding ':' keeps a path whose first segment looks like a scheme from being read as one.
    EXPECT_EQ(sandock::report::EncodePath("javascript:x"), "javascript%3Ax");
    // Seconds since the epoch come out as ISO 8601 UTC with a trailing Z.
    EXPECT_EQ(sandock::report::IsoUtc(1267970709), "2010-03-07T14:05:09Z");
}

// ReadRunLog pairs each "MD5:" line with the "Analysing:" line before it and a following
// "File-Tool:" line if any. The value is everything after its label, so a path holding " | "
// survives whole. Lines without the log's form are ignored.
TEST(ReportTest, OriginalNamesFromRunLog) {
    sandock::test::TempDir dir("report-runlog");
    const std::string log = dir.path() + "default.pref.log";
    ASSERT_TRUE(sandock::test::WriteFile(log,
                                         "2026/12/13 - 10:00:00 | Analysing:   /s/one.exe\n"
                                         "2026/12/13 - 10:00:00 | MD5:         aaa\n"
                                         "2026/12/13 - 10:00:00 | File-Tool:   PE32 executable\n"
                                         "2026/12/13 - 10:00:01 | Analysing:   /s/two | with bar.doc\n"
                                         "2026/12/13 - 10:00:01 | MD5:         bbb\n"
                                         "2026/12/13 - 10:00:02 | MD5:         ccc\n"
                                         "not a run-log line\n"));
    auto entries = sandock::report::ReadRunLog(log);
    // The second "MD5:" line has no "Analysing:" line of its own: no name for it.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "aaa");
    EXPECT_EQ(entries[0].second.path, "/s/one.exe");
    EXPECT_EQ(entries[0].second.fileType, "PE32 executable");
    EXPECT_EQ(entries[1].first, "bbb");
    EXPECT_EQ(entries[1].second.path, "/s/two | with bar.doc");
    EXPECT_EQ(entries[1].second.fileType, "");
    // A log that cannot be opened yields an empty list rather than an error.
    EXPECT_TRUE(sandock::report::ReadRunLog("/nonexistent/run.log").empty());
}

}  // namespace
