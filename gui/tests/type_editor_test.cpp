// The "Sample-Types" tab: selecting, editing, adding, copying and removing types, their marks and names.
#include <gtest/gtest.h>

#include "app_fixtures.h"

using namespace sandock;
using namespace sandock::gui;
using namespace sandock::gui::test;
namespace g = sandock::gui;
using C = ControlId;

// ConfigWindowTest drives the window through a fake view, and RowOf finds a type's list row by
// name. The name field stays disabled until a row is selected. Typed text reaches the record in
// the app state at once, without a save.
TEST_F(ConfigWindowTest, SelectShowsTheRecordAndEditsWriteIntoIt) {
    int exe = RowOf("exe");
    ASSERT_GE(exe, 0);
    EXPECT_FALSE(view_.Enabled(C::TypName));
    SelectRow(exe);
    EXPECT_TRUE(view_.Enabled(C::TypName));
    EXPECT_EQ(view_.Text(C::TypName), "exe");
    // With no custom tool set, the list holds the default entry and the bare custom entry.
    EXPECT_EQ(view_.ListCount(C::TypFileTool), 2);
    EXPECT_EQ(view_.ListText(C::TypFileTool, 0), "Default File-Tool");

    Type(C::TypMatch, "PE32");
    // TypCpp is the field bound to timeoutSample.
    Type(C::TypCpp, "45");
    Type(C::TypScript, "start %sample%\n\nexit");
    const sandock::SampleTypeSection& t = app_->state().sampleTypes[exe];
    EXPECT_EQ(t.regexEqu, "PE32");
    EXPECT_EQ(t.timeoutSample, 45);
    EXPECT_EQ(t.scripts, (std::vector<std::string>{"start %sample%", "", "exit"}));

    // A typed hyphen goes at once; row and section follow.
    Type(C::TypName, "my-type");
    EXPECT_EQ(view_.Text(C::TypName), "mytype");
    EXPECT_EQ(view_.ListText(C::TypList, exe), "mytype");
    EXPECT_EQ(app_->state().sampleTypes[exe].section, "type-mytype");
}

// Saving first clears profileModified, so each step's effect on the flag can be seen. Cancel to
// the copy question adds nothing and marks nothing.
TEST_F(ConfigWindowTest, AddCopyRemoveAndSave) {
    const size_t before = app_->state().sampleTypes.size();
    SelectRow(RowOf("exe"));
    ASSERT_TRUE(app_->form().SaveProfile());
    ASSERT_FALSE(app_->state().profileModified);

    prompter_.answers = {g::Answer::Cancel};
    Click(C::TypAdd);
    EXPECT_EQ(app_->state().sampleTypes.size(), before);
    EXPECT_FALSE(app_->state().profileModified);
    // The prompter prefixes each question with its box title.
    EXPECT_EQ(prompter_.asked.back(), "Sandock|Do you want to copy the actual shown values?");

    prompter_.answers = {g::Answer::Yes};
    Click(C::TypAdd);
    ASSERT_EQ(app_->state().sampleTypes.size(), before + 1);
    EXPECT_TRUE(app_->state().profileModified);
    // The copy is appended at the end of the list and selected, so its name shows in the editor.
    EXPECT_EQ(view_.ListText(C::TypList, static_cast<int>(before)), "Copy_of_exe");
    EXPECT_EQ(view_.ListSelected(C::TypList), static_cast<int>(before));
    EXPECT_EQ(view_.Text(C::TypName), "Copy_of_exe");

    prompter_.answers = {g::Answer::No};
    Click(C::TypAdd);
    EXPECT_EQ(view_.Text(C::TypName), "New");
    EXPECT_EQ(view_.Text(C::TypDescription), "Give it a fitting name!");
    // A new blank type shows 0 in the TypCpr number field.
    EXPECT_EQ(view_.Text(C::TypCpr), "0");

    prompter_.answers = {g::Answer::Yes};
    Click(C::TypRemove);
    EXPECT_EQ(prompter_.asked.back(), "Sandock|Really remove sample-type New");
    // Removing New leaves the original types plus the copy. With nothing selected, the editor
    // fields are disabled, the numbers show 0 and the file-tool list is emptied.
    EXPECT_EQ(view_.ListCount(C::TypList), static_cast<int>(before + 1));
    EXPECT_EQ(view_.ListSelected(C::TypList), -1);
    EXPECT_FALSE(view_.Enabled(C::TypScript));
    EXPECT_EQ(view_.Text(C::TypPlus), "0");
    EXPECT_EQ(view_.ListCount(C::TypFileTool), 0);

    // Edits without a selection are ignored.
    Type(C::TypDescription, "lost");
    ASSERT_TRUE(app_->form().SaveProfile());
    std::string saved = Profile();
    EXPECT_NE(saved.find("[type-Copy_of_exe]\n"), std::string::npos);
    EXPECT_EQ(saved.find("[type-New]"), std::string::npos);
    // Only the copy is saved as a new section; the removed type and the edit made without a
    // selection are both absent.
    EXPECT_EQ(saved.find("lost"), std::string::npos);
}

// Choosing the custom entry opens the file chooser, and its canned result becomes fileTool. The
// list label is then rebuilt to show the path's last 25 characters after three dots.
TEST_F(ConfigWindowTest, CustomFileToolAndCheckMarks) {
    int exe = RowOf("exe");
    SelectRow(exe);
    prompter_.fileResults = {"/opt/tools/identify-file-type.sh"};
    view_.ListSelect(C::TypFileTool, 1);
    Send(C::TypFileTool, g::ControlEvent::Changed);
    EXPECT_EQ(prompter_.asked.back(), "file|Select a program that returns one string ...");
    EXPECT_EQ(app_->state().sampleTypes[exe].fileTool, "/opt/tools/identify-file-type.sh");
    EXPECT_EQ(view_.ListText(C::TypFileTool, 1), "Custom File-Tool (...ols/identify-file-type.sh)");

    // Flipping the mark of another row reaches that row's record too.
    int other = exe == 0 ? 1 : 0;
    bool was = view_.ListChecked(C::TypList, other);
    view_.ListSetChecked(C::TypList, other, !was);
    // The toggle event carries its own row, which may differ from the selected one.
    Send(C::TypList, g::ControlEvent::RowToggled, other);
    EXPECT_EQ(app_->state().sampleTypes[other].active != 0, !was);
}

// Start brings up the app on the fixture's profile. The main title carries "*]" only when the
// profile is marked modified.
TEST_F(GuiFixture, SelectingASampleTypeDoesNotMarkTheProfileChanged) {
    GuiApp& a = Start();
    ASSERT_GT(view.ListCount(C::TypList), 0);
    view.ListSelect(C::TypList, 0);
    a.HandleEvent(ControlEvent_(C::TypList, ControlEvent::RowSelected));
    a.HandleEvent({});
    EXPECT_FALSE(a.state().profileModified);
    EXPECT_EQ(view.Title(WindowId::Main).find("*]"), std::string::npos);
}

// Every edit of a sample-type reaches the question before it would be lost, and two types never share a
// name in the file.
TEST_F(GuiFixture, SampleTypeMarksAndNamesAreNeverLostOrMerged) {
    // The checks rely on the fixture list: row 0 is exe, row 1 is dll, and six rows come before
    // the copies.
    GuiApp& a = Start();
    // Unticking a type is a change: Quit asks.
    view.ListSetChecked(C::TypList, 1, false);
    Event toggled = ControlEvent_(C::TypList, ControlEvent::RowToggled);
    toggled.row = 1;
    a.HandleEvent(toggled);
    EXPECT_TRUE(a.state().profileModified);
    EXPECT_NE(view.Title(WindowId::Main).find("*]"), std::string::npos);
    prompter.Answer_(Answer::Cancel);
    // With Cancel as the answer to the save question, quitting is abandoned.
    a.QuitProcedure();
    EXPECT_EQ(prompter.asked.back().text, "Configuration has been changed. Do you want to save it now?");
    EXPECT_FALSE(a.QuitRequested());

    // Copies get names of their own.
    view.ListSelect(C::TypList, 0);
    a.HandleEvent(ControlEvent_(C::TypList, ControlEvent::RowSelected));
    for (int i = 0; i < 2; ++i) {
        view.ListSelect(C::TypList, 0);
        prompter.Answer_(Answer::Yes);
        // AddType asks the copy question itself, and each copy of exe is given a name not yet in
        // the list.
        a.typeEditor().AddType();
    }
    EXPECT_EQ(view.ListText(C::TypList, 6), "Copy_of_exe");
    EXPECT_EQ(view.ListText(C::TypList, 7), "Copy_of_exe_2");

    // A name typed twice (letter case aside, as readers compare) is refused at Save, nothing written.
    const std::string before = ReadFile(Path());
    view.ListSelect(C::TypList, 7);
    a.HandleEvent(ControlEvent_(C::TypList, ControlEvent::RowSelected));
    view.SetText(C::TypName, "DLL");
    a.HandleEvent(ControlEvent_(C::TypName, ControlEvent::Changed));
    // SaveProfile returns false, and the file is left byte for byte as it was.
    EXPECT_FALSE(a.form().SaveProfile());
    EXPECT_EQ(prompter.asked.back().text,
              "Couldn't save the configuration: two sample-types are named 'DLL'.\nGive one of them another "
              "name, then save again.");
    EXPECT_EQ(ReadFile(Path()), before);
    view.SetText(C::TypName, "dll2");
    a.HandleEvent(ControlEvent_(C::TypName, ControlEvent::Changed));
    ASSERT_TRUE(a.form().SaveProfile());
    const std::string saved = ReadFile(Path());
    EXPECT_NE(saved.find("[type-dll]\nactive = 0\n"), std::string::npos);  // the unticked mark is saved
    EXPECT_NE(saved.find("[type-dll2]\n"), std::string::npos);
}
