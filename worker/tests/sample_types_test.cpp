/*
 * Checks how the sample-type sections of a profile become SampleType entries and how TypeSample
 * picks candidates for one sample. TypesOf parses profile text, and each typing runs through a
 * FakeFile runner that returns a fixed description. The runner counts its starts, so the tests can
 * check that types sharing a tool start it only once per sample. The cases cover section order and
 * values, suffix letter case, expressions that do not compile, repeated section names, inactive
 * types, failing tools and how DescriptionFromToolLine cuts a tool's line.
 */
#include "sandock/worker/sample_types.h"

#include <gtest/gtest.h>

#include "sandock/default_profile.h"
#include "sandock/worker/util.h"

namespace sandock::worker {
namespace {

// The Profile lives only for this call; the types are returned by value, so nothing in them may
// point into the profile.
std::vector<SampleType> TypesOf(std::string_view text) {
    Profile p;
    p.OpenText(text);
    return LoadSampleTypes(p);
}

// Keeps TypeSample's order and any repeats, so tests compare the exact candidate sequence and not
// a set.
std::vector<std::string> Names(const Typing& t) {
    std::vector<std::string> names;
    for (const SampleType* type : t.candidates) names.push_back(type->name);
    return names;
}

// A file tool that answers like `file` with a fixed description and counts its starts.
struct FakeFile {
    // Text the fake tool reports after "path: ", as `file` would print it.
    std::string description;
    // Counts runner calls; the tests compare it to how many distinct tools the active types use.
    int starts = 0;
    // The lambda captures this, so the FakeFile must outlive the runner it returns.
    ToolRunner runner() {
        return [this](const std::string& tool, const std::string& path, std::string& line) {
            ++starts;
            // Only "file" gets the "path: " prefix that DescriptionFromToolLine strips; any other
            // tool answers "custom:" plus the description, so its whole line is the description.
            line = tool == "file" ? path + ": " + description : "custom:" + description;
            return true;
        };
    }
};

TEST(SampleTypes, ReadsDefaultProfileTypesInOrder) {
    auto types = TypesOf(kDefaultProfile);
    ASSERT_EQ(types.size(), 6u);
    const char* names[] = {"exe", "dll", "URL", "Javascript", "Flash_swf", "pdf"};
    // The default profile's order is kept: index 0 is exe, index 3 is Javascript.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(types[i].name, names[i]);
    EXPECT_EQ(types[0].overrideSuffix, "exe");
    EXPECT_EQ(types[0].regexNot, "\\(DLL\\)");
    EXPECT_EQ(types[0].timeoutResult, 240);
    EXPECT_EQ(types[3].scripts.size(), 9u);
    EXPECT_EQ(types[3].suffixes, std::vector<std::string>{"js"});
    // A list holding one empty suffix, not an empty list; the a.bin case shows exe still taking a
    // sample whose extension is bin.
    EXPECT_EQ(types[0].suffixes, std::vector<std::string>{""});
    for (const auto& t : types) EXPECT_TRUE(t.active && t.regexOk) << t.name;
}

TEST(SampleTypes, DefaultProfileTyping) {
    auto types = TypesOf(kDefaultProfile);
    struct Case {
        const char* path;
        const char* description;
        std::vector<std::string> candidates;
    } cases[] = {
        {"/s/a.exe", "PE32 executable (GUI) Intel 80386, for MS Windows", {"exe"}},
        {"/s/a.bin", "PE32 executable (GUI) Intel 80386, for MS Windows", {"exe"}},
        {"/s/a.dll", "PE32 executable for MS Windows (DLL) (GUI) Intel 80386 32-bit", {"dll"}},
        // Newer file versions put "(DLL)" before "for MS Windows": type-exe refuses it and the
        // default type-dll expression does not see it.
        {"/s/b.dll", "PE32 executable (DLL) (GUI) Intel 80386, for MS Windows", {}},
        {"/s/link.url", "ASCII text", {"URL"}},
        {"/s/code.js", "ASCII text", {"Javascript"}},
        {"/s/code.JS", "ASCII text", {}},  // letter case of suffixes counts
        {"/s/movie", "Macromedia Flash data (compressed), version 9", {"Flash_swf"}},
        {"/s/doc.pdf", "PDF document, version 1.4", {"pdf"}},
        {"/s/notes.txt", "ASCII text", {}},
    };
    for (const auto& c : cases) {
        FakeFile tool{c.description};
        // Extension() gives the suffix taken from the path; for "/s/movie" there is none, so only
        // the description decides.
        Typing t = TypeSample(types, c.path, Extension(c.path), tool.runner());
        EXPECT_EQ(Names(t), c.candidates) << c.path;
        EXPECT_EQ(t.description, c.description) << c.path;
        // Six active types with the same tool: one start of the tool per sample.
        EXPECT_EQ(tool.starts, 1) << c.path;
    }
}

TEST(SampleTypes, DescriptionOfFileLine) {
    struct Case {
        const char* tool;
        const char* line;
        const char* path;
        const char* description;
    } cases[] = {
        {"file", "/s/a.exe: PE32 executable", "/s/a.exe", "PE32 executable"},
        {"file", "/s/a.exe: one: two", "/s/a.exe", "one"},
        {"file", "/s/we:ird.exe: PE32 executable", "/s/we:ird.exe", "PE32 executable"},
        {"file", "other: text", "/s/x", "text"},
        {"file", "", "/s/x", ""},
        {"mytool", "/s/a.exe: PE32", "/s/a.exe", "/s/a.exe: PE32"},
    };
    for (const auto& c : cases) {
        // The "path: " prefix is dropped only for the tool "file". "one: two" keeps only "one", a
        // path containing a colon is cut as a whole, "other: text" still gives "text", an empty
        // line gives "", and "mytool" keeps its full line.
        EXPECT_EQ(DescriptionFromToolLine(c.tool, c.line, c.path), c.description) << c.line;
    }
}

TEST(SampleTypes, SuffixesExpressionsAndSections) {
    auto types = TypesOf(
        "[type-a]\nactive = 1\nsuffix = \nsuffix = js\n"
        "[Type-b]\nactive = 1\n"                    // not a sample-type: the prefix is case-sensitive
        "[type-c-d]\nactive = 1\nregex_equ = ([\n"  // does not compile: refuses everything
        "[type-e]\nactive = 0\n"                    // inactive
        "[type-f]\nactive = 1\nfile_tool = mytool\nregex_not =   \n"
        "[type-a]\nactive = 0\nsuffix = exe\n");  // same name: reads the first section's values
    // Five entries: a, c-d, e, f and the second [type-a]; [Type-b] is missing because of the
    // prefix's letter case.
    ASSERT_EQ(types.size(), 5u);
    EXPECT_EQ(types[1].name, "c-d");
    EXPECT_FALSE(types[1].regexOk);
    // types[4] is the second [type-a] section: it is active and has the first section's suffixes,
    // although it says active = 0 and suffix = exe.
    EXPECT_TRUE(types[4].active);
    EXPECT_EQ(types[4].suffixes, types[0].suffixes);

    FakeFile tool{"ASCII text"};
    Typing t = TypeSample(types, "/s/x.js", "js", tool.runner());
    // Candidates follow profile order. c-d drops out because its expression does not compile and e
    // because it is inactive, while a appears twice because two entries share the name.
    EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "f", "a"}));
    EXPECT_EQ(tool.starts, 2);               // "file" and "mytool"
    EXPECT_EQ(t.description, "ASCII text");  // the last active type's description

    // With the extension "JS", neither a entry's suffixes match, but f, which lists no suffix, is
    // still a candidate.
    t = TypeSample(types, "/s/x.JS", "JS", tool.runner());
    EXPECT_EQ(Names(t), std::vector<std::string>{"f"});
}

TEST(SampleTypes, NoActiveTypeAndToolFailure) {
    auto inactive = TypesOf("[type-a]\nactive = 0\n");
    FakeFile tool{"x"};
    // With no active type, the tool is never started and the description stays empty.
    Typing t = TypeSample(inactive, "/s/x", "", tool.runner());
    EXPECT_TRUE(t.candidates.empty());
    EXPECT_EQ(t.description, "");
    EXPECT_EQ(tool.starts, 0);

    auto types =
        TypesOf("[type-a]\nactive = 1\nfile_tool = nosuchtool\n[type-b]\nactive = 1\nregex_equ = .\n");
    // The runner fails only for "nosuchtool". Type a still becomes a candidate and that tool's
    // name is recorded, while b's expression "." matches "data".
    t = TypeSample(types, "/s/x", "", [](const std::string& tool, const std::string&, std::string& line) {
        if (tool == "nosuchtool") return false;
        line = "/s/x: data";
        return true;
    });
    EXPECT_EQ(Names(t), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(t.toolFailures, std::vector<std::string>{"nosuchtool"});
}

// The expressions themselves (sandock/pattern.h) are tested in common/tests/pattern_test.cpp.

}  // namespace
}  // namespace sandock::worker
