// The export's own rules: name-based identifiers, the allow-list, the file names of the exports.
#include <string>
#include <vector>

#include "export.h"
#include "gtest/gtest.h"
#include "test_support.h"

namespace {

namespace report = sandock::report;
using sandock::postproc::Indicator;

// Two fixed namespace-and-name pairs pin Uuid5's output exactly, so a change in the hashing, the
// byte order or the version and variant bits would alter both expected strings.
TEST(ExportRules, NameBasedIdentifiers) {
    // Known answers of RFC 4122's name-based version 5 (the DNS namespace).
    EXPECT_EQ(report::Uuid5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
              "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    EXPECT_EQ(report::Uuid5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "www.example.com"),
              "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(ExportRules, AllowList) {
    sandock::test::TempDir tmp("export-rules");
    const std::string path = tmp.path() + "allow.txt";
    // The list mixes CRLF and LF endings, a comment line, a blank line, padded mixed-case text and
    // a commented-out address, so Load must skip comments and blanks and trim what is left.
    ASSERT_TRUE(sandock::test::WriteFile(path, "# ours\r\n  Corp.Example  \r\n\n10.0.2.3\n#10.9.9.9\n"));
    report::AllowList allow;
    std::string error;
    ASSERT_TRUE(allow.Load(path, &error)) << error;
    struct Case {
        Indicator indicator;
        bool kept;
    };
    // Domains match case-insensitively on the entry itself or a dot-separated subdomain, never a
    // bare suffix or prefix. URLs match by host alone, whatever the port, user part or path.
    // Addresses match exactly, so the commented-out one is refused. A path matches only as the
    // whole entry.
    for (const auto& c : std::vector<Case>{
             {{"domain", "corp.example"}, true},
             {{"domain", "DC1.corp.example"}, true},
             {{"domain", "notcorp.example"}, false},
             {{"domain", "corp.example.evil.test"}, false},
             {{"url", "http://dc1.corp.example:8080/x"}, true},
             {{"url", "http://user@corp.example/"}, true},
             {{"url", "http://evil.test/corp.example"}, false},
             {{"ip", "10.0.2.3"}, true},
             {{"ip", "10.9.9.9"}, false},
             {{"path", "corp.example"}, true},
             {{"path", "C:\\corp.example"}, false},
         }) {
        EXPECT_EQ(allow.Allows(c.indicator), c.kept) << c.indicator.kind << " " << c.indicator.value;
    }
    EXPECT_FALSE(allow.Load(tmp.path() + "missing.txt", &error));
    EXPECT_NE(error.find("missing.txt"), std::string::npos);
}

TEST(ExportRules, FileNames) {
    report::Sample s;
    report::NameParts("bddb2536deda1d74617ffb804a8981e7++00+exe++sandock.log2", &s);
    EXPECT_EQ(report::ExportFileName(s), "bddb2536deda1d74617ffb804a8981e7+exe.json");
    // With no type, an md5 of "..", a type holding a slash or an md5 with a leading dot,
    // ExportFileName returns an empty name rather than one built from those parts.
    s.type = "";
    EXPECT_EQ(report::ExportFileName(s), "");
    s.md5 = "..";
    s.type = "x/y";
    EXPECT_EQ(report::ExportFileName(s), "");
    s.md5 = ".hidden";
    s.type = "exe";
    EXPECT_EQ(report::ExportFileName(s), "");
    // Only the six lowercase TLP names are accepted, with amber+strict joined by a plus. Other
    // case, a space or a "tlp:" prefix is refused.
    for (const char* level : {"clear", "white", "green", "amber", "amber+strict", "red"})
        EXPECT_TRUE(report::IsTlpLevel(level)) << level;
    for (const char* level : {"", "AMBER", "amber strict", "tlp:amber"})
        EXPECT_FALSE(report::IsTlpLevel(level)) << level;
}

}  // namespace
