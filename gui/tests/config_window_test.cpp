// The configuration window's handlers (sample-type editor, check, previews, tooltips, VM wizard, resizing,
// About), driven through the headless view and a scripted prompter, on a real profile in a temporary home.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "sandock/gui/app.h"
#include "sandock/gui/memory_view.h"
#include "sandock/gui/tooltips.h"
#include "sandock/gui/vbox.h"
#include "sandock/gui/vm_list.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace g = sandock::gui;
namespace x = sandock::gui;
using C = g::ControlId;

namespace {

// Answers each dialog from queues the test fills and records what was asked: message boxes and
// file choosers go to asked, list dialogs go to listItems with all their arguments joined by bars.
class ScriptedPrompter : public g::Prompter {
  public:
    std::deque<g::Answer> answers;
    std::deque<std::string> listResults, fileResults;
    std::vector<std::string> asked;  // title + "|" + text of every box
    std::vector<std::string> listItems;

    g::Answer Ask(const std::string& title, const std::string& text, g::Buttons) override {
        asked.push_back(title + "|" + text);
        // With the queue empty, every box is answered Ok, so tests script only the answers that
        // matter.
        if (answers.empty()) return g::Answer::Ok;
        g::Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    std::string Input(const std::string&, const std::string&, const std::string&) override { return ""; }
    std::string List(const std::string& title, const std::string& prompt, const std::string& columns,
                     const std::string& widths, const std::string& items, g::WindowId) override {
        listItems.push_back(title + "|" + prompt + "|" + columns + "|" + widths + "|" + items);
        // An empty queue yields an empty string, which the tests use as a cancelled list.
        if (listResults.empty()) return "";
        std::string r = listResults.front();
        listResults.pop_front();
        return r;
    }
    std::string ChooseFile(const std::string& title, const std::string&) override {
        asked.push_back("file|" + title);
        if (fileResults.empty()) return "";
        std::string r = fileResults.front();
        fileResults.pop_front();
        return r;
    }
    std::string ChooseFolder(const std::string&, const std::string&) override { return ""; }
};

using sandock::test::ReadFile;

class ConfigWindowTest : public ::testing::Test {
  protected:
    // Points HOME and PATH at the temporary directory before the app starts, so the profile lands
    // there and only a VBoxManage written into home/bin can be found.
    void SetUp() override {
        homeEnv_.emplace("HOME", home_);
        // No VBoxManage unless a test puts a fake one first in PATH.
        pathEnv_.emplace("PATH", home_ + "/bin:/usr/bin:/bin");
        fs::create_directories(home_ + "/bin");

        g::Services services;
        // The worker check, the online check and the worker start are all stubbed to report false.
        services.isWorkerRunning = [](const std::string&, const std::string&) { return false; };
        services.onlineCheck = [] { return false; };
        services.startWorker = [](const std::vector<std::string>&) { return false; };
        // Detected at every call, so a fake client written after the start-up is found.
        services.virtualBoxGeneration = [] { return g::DetectVirtualBoxGeneration(); };
        services.listVirtualMachines = [] { return g::ListVirtualMachines(); };
        app_ = std::make_unique<g::GuiApp>(view_, prompter_, services);
        // BeforeStartup lets a subclass alter the view between construction and Startup.
        BeforeStartup();
        app_->Startup();
    }
    virtual void BeforeStartup() {}
    // The app goes first, while HOME and PATH still name the temporary directory; the variables
    // are then restored in reverse order of setting.
    void TearDown() override {
        app_.reset();
        pathEnv_.reset();
        homeEnv_.reset();
    }

    // Builds a control event for the configuration window and hands it to the app; row defaults to
    // -1 for events that concern no row.
    void Send(C control, g::ControlEvent sub, int row = -1) {
        g::Event e;
        e.kind = g::EventKind::Control;
        e.window = g::WindowId::Config;
        e.control = control;
        e.sub = sub;
        e.row = row;
        app_->HandleEvent(e);
    }
    void Click(C control) { Send(control, g::ControlEvent::Clicked); }
    // Sets the text first and then sends Changed, so the handler reads the new value from the
    // view.
    void Type(C control, const std::string& text) {
        view_.SetText(control, text);
        Send(control, g::ControlEvent::Changed);
    }
    void SelectRow(int row) {
        view_.ListSelect(C::TypList, row);
        Send(C::TypList, g::ControlEvent::RowSelected);
    }
    // Index of the sample-type row showing name, or -1 when no row shows it.
    int RowOf(const std::string& name) {
        for (int i = 0; i < view_.ListCount(C::TypList); ++i)
            if (view_.ListText(C::TypList, i) == name) return i;
        return -1;
    }
    std::string Profile() { return ReadFile(home_ + "/.sandock/default.pref"); }
    // Writes a shell script as VBoxManage into home/bin, which comes first in PATH, and makes it
    // executable with mode 0755.
    void WriteFake(const std::string& script) {
        std::string path = home_ + "/bin/VBoxManage";
        std::ofstream(path) << "#!/bin/sh\n" << script;
        chmod(path.c_str(), 0755);
    }

    // tmp_ is declared before home_, so it exists when home_ is initialised from its path; view_
    // and prompter_ come before app_, so they outlive it.
    sandock::test::TempDir tmp_{"sandock-gui-config"};
    const std::string home_ = tmp_.fsPath().string();
    std::optional<sandock::test::ScopedEnv> homeEnv_, pathEnv_;
    g::MemoryView view_;
    ScriptedPrompter prompter_;
    std::unique_ptr<g::GuiApp> app_;
};

}  // namespace

// Editors stay disabled until a row is chosen; selecting exe fills them and offers two file tools.
TEST_F(ConfigWindowTest, SelectShowsTheRecordAndEditsWriteIntoIt) {
    int exe = RowOf("exe");
    ASSERT_GE(exe, 0);
    EXPECT_FALSE(view_.Enabled(C::TypName));
    SelectRow(exe);
    EXPECT_TRUE(view_.Enabled(C::TypName));
    EXPECT_EQ(view_.Text(C::TypName), "exe");
    EXPECT_EQ(view_.ListCount(C::TypFileTool), 2);
    EXPECT_EQ(view_.ListText(C::TypFileTool, 0), "Default File-Tool");

    Type(C::TypMatch, "PE32");
    Type(C::TypCpp, "45");
    // Scripts are kept one line per entry, with the blank line included.
    Type(C::TypScript, "start %sample%\n\nexit");
    const sandock::SampleTypeSection& t = app_->state().sampleTypes[exe];
    EXPECT_EQ(t.regexEqu, "PE32");
    EXPECT_EQ(t.timeoutSample, 45);
    EXPECT_EQ(t.scripts, (std::vector<std::string>{"start %sample%", "", "exit"}));

    // A typed hyphen goes at once; row and section follow.
    Type(C::TypName, "my-type");
    EXPECT_EQ(view_.Text(C::TypName), "mytype");
    EXPECT_EQ(view_.ListText(C::TypList, exe), "mytype");
    // The section name is the cleaned name behind the type- prefix.
    EXPECT_EQ(app_->state().sampleTypes[exe].section, "type-mytype");
}

TEST_F(ConfigWindowTest, AddCopyRemoveAndSave) {
    const size_t before = app_->state().sampleTypes.size();
    SelectRow(RowOf("exe"));
    // Saving first clears profileModified, so the check after Cancel can show that it stayed
    // false.
    ASSERT_TRUE(app_->SaveProfile());
    ASSERT_FALSE(app_->state().profileModified);

    prompter_.answers = {g::Answer::Cancel};
    Click(C::TypAdd);
    EXPECT_EQ(app_->state().sampleTypes.size(), before);
    EXPECT_FALSE(app_->state().profileModified);
    EXPECT_EQ(prompter_.asked.back(), "Sandock|Do you want to copy the actual shown values?");

    prompter_.answers = {g::Answer::Yes};
    Click(C::TypAdd);
    ASSERT_EQ(app_->state().sampleTypes.size(), before + 1);
    EXPECT_TRUE(app_->state().profileModified);
    // A copy is appended after the existing rows, named after the selected row, and it becomes the
    // selection.
    EXPECT_EQ(view_.ListText(C::TypList, static_cast<int>(before)), "Copy_of_exe");
    EXPECT_EQ(view_.ListSelected(C::TypList), static_cast<int>(before));
    EXPECT_EQ(view_.Text(C::TypName), "Copy_of_exe");

    prompter_.answers = {g::Answer::No};
    Click(C::TypAdd);
    // Answering No starts from default values instead of the shown ones.
    EXPECT_EQ(view_.Text(C::TypName), "New");
    EXPECT_EQ(view_.Text(C::TypDescription), "Give it a fitting name!");
    EXPECT_EQ(view_.Text(C::TypCpr), "0");

    prompter_.answers = {g::Answer::Yes};
    Click(C::TypRemove);
    EXPECT_EQ(prompter_.asked.back(), "Sandock|Really remove sample-type New");
    // Only New was removed, and the copy remains; with no selection the editors are disabled and
    // emptied.
    EXPECT_EQ(view_.ListCount(C::TypList), static_cast<int>(before + 1));
    EXPECT_EQ(view_.ListSelected(C::TypList), -1);
    EXPECT_FALSE(view_.Enabled(C::TypScript));
    EXPECT_EQ(view_.Text(C::TypPlus), "0");
    EXPECT_EQ(view_.ListCount(C::TypFileTool), 0);

    // Edits without a selection are ignored.
    Type(C::TypDescription, "lost");
    ASSERT_TRUE(app_->SaveProfile());
    // The saved profile has the copy's section but neither the removed type nor the text typed
    // without a selection.
    std::string saved = Profile();
    EXPECT_NE(saved.find("[type-Copy_of_exe]\n"), std::string::npos);
    EXPECT_EQ(saved.find("[type-New]"), std::string::npos);
    EXPECT_EQ(saved.find("lost"), std::string::npos);
}

TEST_F(ConfigWindowTest, CustomFileToolAndCheckMarks) {
    int exe = RowOf("exe");
    SelectRow(exe);
    prompter_.fileResults = {"/opt/tools/identify-file-type.sh"};
    // Picking the second file-tool row asks for a program file and stores its path in the record.
    view_.ListSelect(C::TypFileTool, 1);
    Send(C::TypFileTool, g::ControlEvent::Changed);
    EXPECT_EQ(prompter_.asked.back(), "file|Select a program that returns one string ...");
    EXPECT_EQ(app_->state().sampleTypes[exe].fileTool, "/opt/tools/identify-file-type.sh");
    // The row shows the path cut down to its tail behind three dots.
    EXPECT_EQ(view_.ListText(C::TypFileTool, 1), "Custom File-Tool (...ols/identify-file-type.sh)");

    // Flipping the mark of another row reaches that row's record too.
    int other = exe == 0 ? 1 : 0;
    bool was = view_.ListChecked(C::TypList, other);
    view_.ListSetChecked(C::TypList, other, !was);
    // The toggle event carries its own row, and that row's record follows the mark even though exe
    // stays selected.
    Send(C::TypList, g::ControlEvent::RowToggled, other);
    EXPECT_EQ(app_->state().sampleTypes[other].active != 0, !was);
}

TEST_F(ConfigWindowTest, CheckMarksTheControlRedAndLaterGreen) {
    const std::string ftp = home_ + "/ftp/", results = home_ + "/results/";
    fs::create_directories(ftp);
    fs::create_directories(results);
    WriteFake("exit 0\n");  // the check looks the VM commands' program up in PATH
    view_.SetText(C::GenFtp, home_ + "/missing/");
    view_.SetText(C::GenResults, results);
    view_.SetText(C::GenVmInstance, "0b5e8a7c");
    view_.SetText(C::ProTools, "");
    view_.SetText(C::ProResults, "");
    // The FTP directory does not exist, so the check fails on it and turns both its label and the
    // result red.
    Click(C::CfgCheck);
    EXPECT_EQ(view_.Text(C::CfgCheckResult), "Error: Cannot write to directory '" + home_ + "/missing/'!");
    EXPECT_EQ(view_.ctl(C::GenFtpLabel).r, 255);
    EXPECT_EQ(view_.ctl(C::CfgCheckResult).r, 255);

    view_.SetText(C::GenFtp, ftp);
    // With the directory present the check passes, the label's red is cleared and the result turns
    // green.
    Click(C::CfgCheck);
    EXPECT_EQ(view_.Text(C::CfgCheckResult), "OK");
    EXPECT_EQ(view_.ctl(C::GenFtpLabel).r, 0);
    EXPECT_EQ(view_.ctl(C::CfgCheckResult).g, 255);
    EXPECT_EQ(view_.ctl(C::CfgCheckResult).r, 0);

    // A type's expression that does not compile marks the type frame.
    SelectRow(RowOf("exe"));
    // The edit reaches exe's record because exe is selected; a lone parenthesis does not compile,
    // so the error names the type and its RegexNot field.
    Type(C::TypNotMatch, "(");
    Click(C::CfgCheck);
    EXPECT_EQ(view_.Text(C::CfgCheckResult).rfind("Error: Sample-Type exe : RegexNot-Error, ", 0), 0u);
    EXPECT_EQ(view_.ctl(C::TypSelectFrame).r, 255);
}

TEST_F(ConfigWindowTest, PreviewButtonsAndF1) {
    view_.SetText(C::GenFtp, "/srv/ftp/");
    view_.SetText(C::ResBefore, "echo %MD5%");
    // The preview box shows the working directory taken from the FTP field and the script with
    // %MD5% replaced by a fixed hash.
    Click(C::ResBeforePreview);
    EXPECT_EQ(prompter_.asked.back(),
              "Script-Preview|*** Current working directory = /srv/ftp/ ***\n\necho "
              "a3cca2b2aa1e3b5b3b5aad99a8529074");

    view_.SetText(C::GenSampleName, "shady");
    view_.SetText(C::TypOverride, "exe");
    view_.SetText(C::ProAfter, "type {%sample%}");
    view_.focused = C::ProAfter;
    // The Shortcut event previews the focused editor: %sample% becomes content_of_ plus the sample
    // name with the override type as extension, and the directory reads temp-folder.
    app_->HandleEvent(g::Event{g::EventKind::Shortcut, g::WindowId::Config});
    EXPECT_EQ(prompter_.asked.back(),
              "Script-Preview|*** Current working directory = temp-folder ***\n\ntype content_of_shady.exe");

    size_t boxes = prompter_.asked.size();
    view_.focused = C::GenFtp;  // a one-line field: nothing
    app_->HandleEvent(g::Event{g::EventKind::Shortcut, g::WindowId::Config});
    view_.focused = C::ProTools;
    view_.SetText(C::ProTools, "");  // an empty editor: nothing
    app_->HandleEvent(g::Event{g::EventKind::Shortcut, g::WindowId::Config});
    // Neither a one-line field nor an empty editor adds a box.
    EXPECT_EQ(prompter_.asked.size(), boxes);
}

TEST_F(ConfigWindowTest, TooltipsOffAndOnAgain) {
    EXPECT_EQ(view_.MenuText(g::MenuId::Tooltips), "Disable tooltips");
    EXPECT_EQ(view_.Tooltip(C::MainConfig), "Click here to open the configuration window of Sandock.");
    // With showTooltips at 0, each listed control loses its text and the menu offers to enable
    // tooltips; 1 restores each text from Tooltips().
    app_->state().showTooltips = 0;
    app_->ApplyTooltips();
    EXPECT_EQ(view_.MenuText(g::MenuId::Tooltips), "Enable tooltips");
    for (const x::Tooltip& t : x::Tooltips()) EXPECT_EQ(view_.Tooltip(t.control), "");
    app_->state().showTooltips = 1;
    app_->ApplyTooltips();
    for (const x::Tooltip& t : x::Tooltips()) EXPECT_EQ(view_.Tooltip(t.control), t.text);
}

TEST_F(ConfigWindowTest, VmWizardFillsTheUuidFromTheChosenRow) {
    // The fake answers list in the version-3 form: a banner, then one quoted name with a braced
    // UUID per line.
    WriteFake(
        "if [ \"$1\" = list ]; then\n"
        "  echo 'VirtualBox Command Line Management Interface Version 3.1.6'\n"
        "  echo '\"WinXP Analysis\" {0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c}'\n"
        "  echo '\"My VM\" {3e81bdaf-6042-4d91-af5e-a2405b6d7e8f}'\n"
        "fi\n");
    view_.SetText(C::GenVmInstance, "old");
    prompter_.listResults = {""};  // cancelled: unchanged
    // A cancelled list leaves the field as it was and the main title without the modified mark.
    Click(C::GenVmChooser);
    ASSERT_EQ(prompter_.listItems.size(), 1u);
    // The list gets title, prompt, two column names, two widths and the rows as name bar UUID, one
    // per line, with the braces removed.
    EXPECT_EQ(
        prompter_.listItems[0],
        "SANDOCK - Configuration|Select virtual machine ...|Name|UUID|100|260|"
        "WinXP Analysis|0b5e8a7c-3d1f-4a6e-9c2b-7f1d2e3a4b5c\nMy VM|3e81bdaf-6042-4d91-af5e-a2405b6d7e8f");
    EXPECT_EQ(view_.Text(C::GenVmInstance), "old");

    EXPECT_EQ(view_.Title(g::WindowId::Main).find("*]"), std::string::npos);

    prompter_.listResults = {"My VM|3e81bdaf-6042-4d91-af5e-a2405b6d7e8f"};
    Click(C::GenVmChooser);
    EXPECT_EQ(view_.Text(C::GenVmInstance), "3e81bdaf-6042-4d91-af5e-a2405b6d7e8f");
    // The wizard's choice is an edit like any other: the title shows it and the next save keeps it.
    EXPECT_NE(view_.Title(g::WindowId::Main).find("*]"), std::string::npos);
    EXPECT_TRUE(app_->state().profileModified);
}

TEST(VmRows, TheUuidIsTheLastFieldEvenWhenTheNameHoldsABar) {
    // The UUID is whatever follows the last bar; text without a bar yields an empty string.
    EXPECT_EQ(x::UuidOfRow("My VM|3e81bdaf"), "3e81bdaf");
    EXPECT_EQ(x::UuidOfRow("lab|win7|0b5e8a7c-3d1f"), "0b5e8a7c-3d1f");
    EXPECT_EQ(x::UuidOfRow("no bar"), "");
}

TEST_F(ConfigWindowTest, VmWizardReadsTheBlockListingOfGeneration2) {
    // Here the banner is printed on each call, and list answers with Name and UUID lines in
    // blank-line-separated blocks, padded with trailing spaces that the rows do not keep.
    WriteFake(
        "echo 'VirtualBox Command Line Management Interface Version 2.2.4'\n"
        "if [ \"$1\" = list ]; then\n"
        "  printf 'Name:            Win2k  \\nUUID:            1c6f9b8d\\nState:           saved\\n\\n'\n"
        "  printf 'Name:            Vista Test\\nUUID:            2d70ac9e  \\n'\n"
        "fi\n");
    prompter_.listResults = {"Vista Test|2d70ac9e"};
    Click(C::GenVmChooser);
    ASSERT_EQ(prompter_.listItems.size(), 1u);
    EXPECT_NE(prompter_.listItems[0].find("|Win2k|1c6f9b8d\nVista Test|2d70ac9e"), std::string::npos)
        << prompter_.listItems[0];
    EXPECT_EQ(view_.Text(C::GenVmInstance), "2d70ac9e");
}

TEST_F(ConfigWindowTest, VmWizardWithoutVirtualBoxShowsTheUnsupportedMessage) {
    // No VBoxManage is in PATH, so the wizard only shows a message and opens no list.
    Click(C::GenVmChooser);
    ASSERT_FALSE(prompter_.asked.empty());
    EXPECT_EQ(prompter_.asked.back(),
              "SANDOCK - Configuration|UUID-Wizard doesn't support this version of VirtualBox. Please use "
              "'VBoxManage list vms' to select your VM's UUID manually.");
    EXPECT_TRUE(prompter_.listItems.empty());
}

namespace {

// The configuration window was never shown: its controls are not placed yet.
class ConfigWindowUnplacedTest : public ConfigWindowTest {
  protected:
    // Marks each configuration-window control unplaced by setting its x to -1, so none of them can
    // initialise at Startup.
    void BeforeStartup() override {
        for (const auto& s : g::Layout())
            if (s.window == g::WindowId::Config) view_.ctl(s.id).rect.x = -1;
    }
};

}  // namespace

TEST_F(ConfigWindowUnplacedTest, ResizingFollowsTheWindowsAndFreezesTheConfigurationWindowUntilPlaced) {
    // The autosize handle of the configuration window is its WindowId plus one.
    const x::Handle config = static_cast<x::Handle>(g::WindowId::Config) + 1;
    EXPECT_FALSE(app_->autosize()->AllInitialised(config));
    // Around every size-related event the window's size is frozen, then released to 800 x 540 ..
    // 2000 x 2000; other events leave it alone.
    app_->HandleEvent(g::Event{g::EventKind::Timer});
    EXPECT_EQ(view_.win(g::WindowId::Config).maxW, 0);
    g::Event mainActivated{g::EventKind::Window, g::WindowId::Main};
    mainActivated.windowSub = g::WindowEvent::Activated;
    app_->HandleEvent(mainActivated);
    EXPECT_EQ(view_.win(g::WindowId::Config).minW, 800);
    EXPECT_EQ(view_.win(g::WindowId::Config).maxW, 2000);
    EXPECT_TRUE(view_.Enabled(C::CfgTabs));
    EXPECT_FALSE(app_->autosize()->AllInitialised(config));

    view_.win(g::WindowId::Main).size = {890, 320};
    g::Event resized{g::EventKind::Window, g::WindowId::Main};
    resized.windowSub = g::WindowEvent::Resized;
    // The main window grows by 100 in width: Config and the chooser move right by 100, the source
    // field widens by 100, and the unregistered Start button stays at 20.
    app_->HandleEvent(resized);
    EXPECT_EQ(view_.Geometry(C::MainConfig).x, 820);
    EXPECT_EQ(view_.Geometry(C::MainSourceChooser).x, 780);
    EXPECT_EQ(view_.Geometry(C::MainSource).w, 610);
    EXPECT_EQ(view_.Geometry(C::MainStart).x, 20);

    view_.win(g::WindowId::Main).size = {790, 320};
    // Back at the first width, the first layout returns.
    app_->HandleEvent(resized);
    EXPECT_EQ(view_.Geometry(C::MainConfig).x, 720);
    EXPECT_EQ(view_.Geometry(C::MainSource).w, 510);

    // The window is shown and 90 pixels taller than at its first activation.
    for (const auto& s : g::Layout())
        if (s.window == g::WindowId::Config) view_.ctl(s.id).rect = s.rect;
    g::Event activated{g::EventKind::Window, g::WindowId::Config};
    activated.windowSub = g::WindowEvent::Activated;
    app_->HandleEvent(activated);
    EXPECT_TRUE(app_->autosize()->AllInitialised(config));
    view_.win(g::WindowId::Config).size = {800, 630};
    resized.window = g::WindowId::Config;
    // Now 90 pixels taller: the three result editors share the growth in thirds, and CfgCheck
    // moves down by all of it.
    app_->HandleEvent(resized);
    EXPECT_EQ(view_.Geometry(C::ResBefore).h, 150);
    EXPECT_EQ(view_.Geometry(C::ResWhile).y, 178 + 30);
    EXPECT_EQ(view_.Geometry(C::ResAfter).y, 328 + 60);
    EXPECT_EQ(view_.Geometry(C::CfgCheck).y, 500 + 90);
}

TEST_F(ConfigWindowTest, AboutGoesToThePictureWindow) {
    g::Event about{g::EventKind::Menu, g::WindowId::Main};
    about.menu = g::MenuId::About;
    // The About menu item shows the picture window once, in its About mode.
    app_->HandleEvent(about);
    EXPECT_EQ(view_.pictures, (std::vector<g::PictureMode>{g::PictureMode::About}));
}
