/*
 * Tests the sample-type model without a window: the file-tool list built from a path, the
 * SampleTypeEditor that edits a vector of SampleTypeSection records through one selected index,
 * and the round trip through FormatSampleTypes and ReadSampleTypes on a sandock::Profile. The
 * editor is loaded with Reset, and edits take effect only after Select has picked a row. Add and
 * Remove take an Answer that stands for the user's reply to a question, plus an optional flag they
 * set when the list changed. Records are compared with operator== field by field, so expectations
 * start from the Exe() record.
 */
#include "sandock/gui/sample_types.h"

#include <gtest/gtest.h>

#include "sandock/profile.h"

using namespace sandock::gui;
using sandock::SampleTypeSection;

namespace {

// Builds a record with every field set away from its default, so a copy or round trip that drops
// or alters any field fails an equality check. The empty middle script line checks that blank
// lines survive.
SampleTypeSection Exe() {
    SampleTypeSection t;
    t.section = "type-exe";
    t.name = "exe";
    t.active = 1;
    t.description = "Windows programs";
    t.overrideSuffix = "exe";
    t.regexEqu = "for MS Windows$";
    t.regexNot = "\\(DLL\\)";
    t.timeoutResult = 300;
    t.timeoutSample = 120;
    t.timeoutSamplePlus = 10;
    t.suffixes = {"exe", "EXE"};
    t.scripts = {"start %sample%", "", "call {args.txt}"};
    return t;
}

}  // namespace

// The custom entry's label depends on the path length. An empty path gives a bare "Custom
// File-Tool ..." with the default selected. A path of up to 25 characters is shown whole. A
// 30-character path keeps only its last 25 characters after "...". Any non-empty path selects the
// custom entry.
TEST(FileToolList, ThreeFormsByLength) {
    FileToolList empty = BuildFileToolList("");
    EXPECT_EQ(empty.items, (std::vector<std::string>{"Default File-Tool", "Custom File-Tool ..."}));
    EXPECT_EQ(empty.selected, 0);

    std::string exactly25(25, 'x');
    FileToolList short25 = BuildFileToolList(exactly25);
    EXPECT_EQ(short25.items[1], "Custom File-Tool (" + exactly25 + ")");
    EXPECT_EQ(short25.selected, 1);

    std::string thirty = "/usr/local/bin/my-file-tool.sh";
    // Guards the expectation below: substr(5) is the last 25 characters only if the path is
    // exactly 30 long.
    ASSERT_EQ(thirty.size(), 30u);
    FileToolList longer = BuildFileToolList(thirty);
    EXPECT_EQ(longer.items[1], "Custom File-Tool (..." + thirty.substr(5) + ")");
    EXPECT_EQ(longer.selected, 1);
}

// Reset leaves no row selected, so every edit and Remove must return false or Nothing and leave
// the record as loaded. Select(-1) is refused as well.
TEST(SampleTypeEditor, EditsAreIgnoredWithoutSelection) {
    SampleTypeEditor ed;
    ed.Reset({Exe()});
    EXPECT_FALSE(ed.Rename("x"));
    EXPECT_FALSE(ed.SetField(Field::Description, "x"));
    EXPECT_FALSE(ed.SetScript("x"));
    EXPECT_EQ(ed.FileToolChosen(1), FileToolStep::Nothing);
    EXPECT_FALSE(ed.Remove(Answer::Yes, nullptr));
    EXPECT_FALSE(ed.Select(-1, true));
    EXPECT_EQ(ed.types()[0], Exe());
}

// Select's second argument is written into the record's active field, so selecting with false
// clears the check mark of exe. Number fields parse text, and empty text gives 0. The regex is
// stored as typed, even unbalanced. Script lines keep inner empty lines, and a trailing line feed
// in the suffixes gives a trailing empty suffix. The unselected second record stays untouched.
TEST(SampleTypeEditor, SelectTakesTheCheckMarkAndFieldsWriteIntoTheRecord) {
    SampleTypeEditor ed;
    ed.Reset({Exe(), SampleTypeSection{}});
    ASSERT_TRUE(ed.Select(0, false));
    EXPECT_EQ(ed.types()[0].active, 0);
    ed.SetField(Field::RegexEqu, "a(");
    ed.SetField(Field::TimeoutSample, "77");
    ed.SetField(Field::TimeoutSamplePlus, "");
    ed.SetScript("line1\n\nline3");
    ed.SetSuffixes("js\nvbs\n");
    const SampleTypeSection& t = ed.types()[0];
    EXPECT_EQ(t.regexEqu, "a(");
    EXPECT_EQ(t.timeoutSample, 77);
    EXPECT_EQ(t.timeoutSamplePlus, 0);
    EXPECT_EQ(t.scripts, (std::vector<std::string>{"line1", "", "line3"}));
    EXPECT_EQ(t.suffixes, (std::vector<std::string>{"js", "vbs", ""}));
    EXPECT_EQ(ed.types()[1], SampleTypeSection{});
}

// The section name is the name with a "type-" prefix, so a rename has to update both fields.
TEST(SampleTypeEditor, RenameMovesTheSection) {
    SampleTypeEditor ed;
    ed.Reset({Exe()});
    ed.Select(0, true);
    ASSERT_TRUE(ed.Rename("mytype"));
    EXPECT_EQ(ed.types()[0].name, "mytype");
    EXPECT_EQ(ed.types()[0].section, "type-mytype");
}

// Add returns the index of the new record, or -1 on cancel. With a selection, Yes copies the
// selected record and No makes a blank one. Without a selection the answer is not used.
TEST(SampleTypeEditor, AddAnswersCopyNewAndCancel) {
    SampleTypeEditor ed;
    ed.Reset({Exe()});
    bool modified = false;
    // Without a selection the question is not asked: always a new type.
    EXPECT_EQ(ed.Add(Answer::Cancel, &modified), 1);
    EXPECT_TRUE(modified);
    EXPECT_EQ(ed.types()[1].section, "type-New");
    EXPECT_EQ(ed.types()[1].name, "New");
    EXPECT_EQ(ed.types()[1].description, "Give it a fitting name!");
    EXPECT_EQ(ed.types()[1].active, 0);
    EXPECT_TRUE(ed.types()[1].scripts.empty());

    ed.Select(0, true);
    modified = false;
    // Cancel with a selection adds nothing, leaves modified false and keeps the selection.
    EXPECT_EQ(ed.Add(Answer::Cancel, &modified), -1);
    EXPECT_FALSE(modified);
    EXPECT_EQ(ed.types().size(), 2u);
    EXPECT_EQ(ed.selected(), 0);

    EXPECT_EQ(ed.Add(Answer::Yes, &modified), 2);
    // The new record becomes the selection.
    EXPECT_EQ(ed.selected(), 2);
    SampleTypeSection copy = ed.types()[2];
    EXPECT_EQ(copy.section, "type-Copy_of_exe");
    EXPECT_EQ(copy.name, "Copy_of_exe");
    SampleTypeSection expect = Exe();
    expect.section = copy.section;
    expect.name = copy.name;
    EXPECT_EQ(copy, expect);  // every field, lists included, and the active value of its source

    ed.Select(0, true);
    EXPECT_EQ(ed.Add(Answer::Yes, &modified), 3);
    EXPECT_EQ(ed.types()[3].section, "type-Copy_of_exe_2");  // never a second type of the same name
    EXPECT_EQ(ed.types()[3].name, "Copy_of_exe_2");

    ed.Select(0, true);
    EXPECT_EQ(ed.Add(Answer::No, &modified), 4);
    EXPECT_EQ(ed.types()[4].section, "type-New_2");  // the list already holds a "New"
}

// Remove needs Yes; No changes nothing. After removal the selection is -1, and an empty list
// formats to an empty string.
TEST(SampleTypeEditor, RemoveNeedsYesAndClearsTheSelection) {
    SampleTypeEditor ed;
    ed.Reset({Exe()});
    ed.Select(0, true);
    EXPECT_EQ(RemoveQuestion("exe"), "Really remove sample-type exe");
    bool modified = false;
    EXPECT_FALSE(ed.Remove(Answer::No, &modified));
    EXPECT_FALSE(modified);
    EXPECT_TRUE(ed.Remove(Answer::Yes, &modified));
    EXPECT_TRUE(modified);
    EXPECT_TRUE(ed.types().empty());
    EXPECT_EQ(ed.selected(), -1);
    EXPECT_EQ(FormatSampleTypes(ed.types()), "");
}

// FileToolChosen compares the chosen list index with the current fileTool. Choosing the state
// already in effect gives Nothing. Choosing custom while none is set asks for a program. Choosing
// default while a custom tool is set clears fileTool and asks for the list to be rebuilt.
TEST(SampleTypeEditor, FileToolChoices) {
    SampleTypeEditor ed;
    ed.Reset({Exe()});
    ed.Select(0, true);
    EXPECT_EQ(ed.FileToolChosen(0), FileToolStep::Nothing);  // already the default
    EXPECT_EQ(ed.FileToolChosen(1), FileToolStep::AskForProgram);
    ed.SetFileTool("/opt/tool");
    EXPECT_EQ(ed.FileToolChosen(1), FileToolStep::Nothing);  // a custom tool is already set
    EXPECT_EQ(ed.FileToolChosen(0), FileToolStep::Rebuild);
    EXPECT_EQ(ed.types()[0].fileTool, "");
}

// Two records with the same section are written one after the other. Reading back yields two
// records, both filled from the first section, so b's description is lost. Keys are written in a
// fixed order, and each script line gets its own script key, the empty one included. The
// surrounding general and status sections check that only type sections are read.
TEST(SampleTypeFile, FormatThenReadGivesTheSameRecordsAndDuplicatesReadTheFirstSection) {
    SampleTypeSection a = Exe();
    a.regexEqu = "x=y";  // sample-type values are not encoded
    SampleTypeSection b = Exe();
    b.description = "second of the same name";
    std::string text = FormatSampleTypes({a, b});
    EXPECT_NE(text.find("[type-exe]\nactive = 1\ndescription = Windows programs\noverride_suffix = exe\n"),
              std::string::npos);
    EXPECT_NE(text.find("regex_equ = x=y\n"), std::string::npos);
    EXPECT_NE(text.find("script = start %sample%\nscript = \nscript = call {args.txt}\n"), std::string::npos);

    sandock::Profile p;
    p.OpenText("[general]\nsamplename = abcd\n" + text + "[status]\n");
    std::vector<SampleTypeSection> back = ReadSampleTypes(p);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], a);
    EXPECT_EQ(back[1], a);  // the first section of a name wins
}

// Only sections starting with "type-" in exactly that case count, so Type-x, typex and cpr are
// skipped. The SCRIPT key is still read as a script, so key names match regardless of case. The
// test requires only that js comes first and that Type-x is absent, leaving "[type-]" open.
TEST(SampleTypeFile, OnlyTypeSectionsWithExactPrefixCount) {
    sandock::Profile p;
    p.OpenText("[type-js]\nsuffix = js\nSCRIPT = wscript %sample%\n[Type-x]\n[typex]\n[type-]\n[cpr]\n");
    std::vector<SampleTypeSection> t = ReadSampleTypes(p);
    ASSERT_GE(t.size(), 1u);
    EXPECT_EQ(t[0].name, "js");
    EXPECT_EQ(t[0].scripts, (std::vector<std::string>{"wscript %sample%"}));
    for (const SampleTypeSection& s : t) EXPECT_NE(s.section, "Type-x");
}
