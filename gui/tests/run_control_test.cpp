// The main window's run control: the sample source, the status refresh, the log view, START, STOP and
// RESET.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app_fixtures.h"
#include "sandock/default_profile.h"
#include "sandock/profile_store.h"
#include "sandock/text.h"

using namespace sandock;
using namespace sandock::gui;
using namespace sandock::gui::test;
using C = ControlId;

// Typing in the sample source never touches the run; leaving the field, Save or START commit the text,
// and the run is reset once, only when it really differs from the source the run was made for.
TEST_F(GuiFixture, SampleSourceResetsTheRunOnceWhenTheChangeIsCommitted) {
    // The three ways the typed source gets committed: leaving the field, the Save menu, or START.
    enum Commit { FocusOut, Save, StartButton };
    struct Case {
        const char* name;
        std::vector<std::string> typed;  // the field's text after each keystroke
        Commit commit;
        bool reset;
    };
    // 26 'p' characters; the keystrokes run from "/p" to "/" plus all 26, so the final text has 27
    // characters, each event one character longer than the last.
    const std::string path(26, 'p');
    std::vector<std::string> keystrokes;
    for (size_t i = 1; i <= path.size(); ++i) keystrokes.push_back("/" + path.substr(0, i));
    const Case cases[] = {
        {"x and BackSpace, field left", {"x", ""}, FocusOut, false},
        {"a 27-character path, field left", keystrokes, FocusOut, true},
        {"a new path, Save", {"/new/"}, Save, true},
        {"a new path, START", {"/new/"}, StartButton, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome caseHome;
        MemoryView caseView;
        // A fresh home and view per case, so each starts with its own default profile.
        GuiApp a(caseView, prompter, services);
        a.Startup();
        const std::string profile = caseHome.profileDir() + "default.pref";
        // A non-empty status, with last and progressact 5, makes a reset visible in the file.
        ASSERT_TRUE(WriteStatus(profile, {.actual = "/s/x",
                                          .last = "/s/w",
                                          .quit = 1,
                                          .progressmax = 8,
                                          .progressact = 5,
                                          .starttime = 12345}));
        const size_t linesBefore = LogMessages(profile).size();
        for (const std::string& text : c.typed) {
            caseView.SetText(C::MainSource, text);
            a.HandleEvent(ControlEvent_(C::MainSource, ControlEvent::Changed));
        }
        // Nothing happened while typing.
        EXPECT_EQ(LogMessages(profile).size(), linesBefore);
        EXPECT_NE(ReadFile(profile).find("progressact = 5\n"), std::string::npos);
        switch (c.commit) {
            case FocusOut:
                a.HandleEvent(ControlEvent_(C::MainSource, ControlEvent::FocusOut));
                break;
            case Save:
                a.HandleEvent(MenuEvent(MenuId::Save));
                break;
            case StartButton:
                prompter.Answer_(Answer::No);  // the save question
                a.HandleEvent(ControlEvent_(C::MainStart, ControlEvent::Clicked));
                break;
        }
        a.HandleEvent(ControlEvent_(C::MainSource, ControlEvent::FocusOut));  // a second commit is no change
        const std::vector<std::string> messages = LogMessages(profile);
        // Exactly one reset message: the extra focus-out after the commit must add none.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Sample-Source changed => Analysis resetted"),
                  c.reset ? 1 : 0);
        Profile p;
        ASSERT_TRUE(p.Open(profile));
        p.SelectGroup("status");
        // A reset zeroes progressact and clears last; without one, both keep the values written
        // above.
        EXPECT_EQ(p.ReadText("progressact", ""), c.reset ? "0" : "5");
        EXPECT_EQ(p.ReadText("last", ""), c.reset ? "" : "/s/w");
        EXPECT_EQ(p.ReadText("progressmax", ""), "8");  // never touched by a reset
        // The known source follows the final typed text even when no reset happens; in the first
        // case that is the empty text.
        EXPECT_EQ(a.state().knownSampleSource, c.typed.back());
    }
}

TEST_F(GuiFixture, StatusRefreshShowsProgressAndActualSample) {
    GuiApp& a = Start();
    StatusUpdate u;
    u.actual = "/s/now.exe";
    u.progressmax = 5;
    u.progressact = 7;
    ASSERT_TRUE(WriteStatus(Path(), u));
    a.runControl().StatusRefresh();
    EXPECT_EQ(view.Text(C::MainActual), "/s/now.exe");
    // progressact 7 over a maximum of 5 fills the strip: white covers all 600, grey none, and the
    // maximum 5 is passed on unchanged.
    EXPECT_EQ(view.strip.whiteWidth, 600);
    EXPECT_EQ(view.strip.greyWidth, 0);
    EXPECT_EQ(view.progressMax, 5);
    // progressmax 0 draws with max 1; a wider window gives a wider strip.
    u = {};
    u.progressmax = 0;
    u.progressact = 0;
    ASSERT_TRUE(WriteStatus(Path(), u));
    // With the window 990 wide the strip becomes 800, and progressact 0 leaves it all grey.
    view.win(WindowId::Main).size = {990, 320};
    a.runControl().StatusRefresh();
    EXPECT_EQ(view.strip.width, 800);
    EXPECT_EQ(view.strip.greyWidth, 800);
    // The worker shows up: run controls follow.
    workerRunning = true;
    a.runControl().StatusRefresh();
    EXPECT_FALSE(view.Enabled(C::MainStart));
    EXPECT_FALSE(view.Enabled(C::MainSource));
    EXPECT_FALSE(view.Enabled(C::MainReset));
    EXPECT_TRUE(view.Enabled(C::MainStop));
}

TEST_F(GuiFixture, ProgressValuesWithAFractionAreRead) {
    GuiApp& a = Start();
    StatusUpdate u;
    u.progressact = 0;
    ASSERT_TRUE(WriteStatus(Path(), u));
    std::string text = ReadFile(Path());
    // The fraction 2.5 and the maximum 10 are patched into the saved text by string replacement;
    // RefreshStatus then reads them back.
    text = ReplaceAll(text, "progressact = 0\n", "progressact = 2.5\n");
    text = ReplaceAll(text, "progressmax = ", "progressmax = 10");
    WriteFile(Path(), text);
    a.form().RefreshStatus();
    // 2.5 of 10: a quarter of the strip is white.
    EXPECT_NEAR(static_cast<double>(view.strip.whiteWidth) / view.strip.width, 0.25, 0.02);
}

TEST_F(GuiFixture, LogViewKeepsTheLast10000RowsAndAppendsNewLines) {
    std::string log;
    for (int i = 1; i <= 10005; ++i) log += "2026/01/01 - 00:00:00 | line " + std::to_string(i) + "\n";
    mkdir(Dir().c_str(), 0755);
    WriteFile(Path() + ".log", log);
    GuiApp& a = Start();
    ASSERT_EQ(view.ListCount(C::MainLog), 10000);
    EXPECT_EQ(view.ListText(C::MainLog, 0), "2026/01/01 - 00:00:00 | line 6");
    EXPECT_TRUE(view.Visible(C::MainLog));
    // The read offset equals the file size: the whole log was consumed.
    EXPECT_EQ(a.state().logReadOffset, static_cast<int64_t>(log.size()));
    a.gui().Log("fresh");
    a.runControl().StatusRefresh();
    EXPECT_EQ(view.ListCount(C::MainLog), 10000);
    EXPECT_NE(view.ListText(C::MainLog, 9999).find("| fresh"), std::string::npos);
    EXPECT_EQ(view.ListText(C::MainLog, 0), "2026/01/01 - 00:00:00 | line 7");
}

TEST_F(GuiFixture, StartPassesTheProfileNameAsOneArgument) {
    // A profile name with spaces, quotes and an asterisk.
    WriteFile(Dir() + "sandock.dat", "actual_configurationfile = my \"odd\" *name.pref\n");
    GuiApp& a = Start();
    EXPECT_EQ(a.state().currentProfile, "my \"odd\" *name.pref");
    a.HandleEvent(ControlEvent_(C::MainStart, ControlEvent::Clicked));
    ASSERT_EQ(started.size(), 1u);
    // The name reaches the worker as one argument, between the program path and "force".
    EXPECT_EQ(started[0],
              (std::vector<std::string>{"/opt/sandock/sandock-cpr", "my \"odd\" *name.pref", "force"}));
    // The profile is unmodified, so START asks nothing.
    EXPECT_TRUE(prompter.asked.empty());
    // A program that cannot be started is logged.
    startSucceeds = false;
    a.runControl().StartWorker();
    EXPECT_EQ(LogMessages(Path(a.state().currentProfile)).back(),
              "Couldn't run sandock-cpr - execute-flag set?");
}

TEST_F(GuiFixture, OnlineQuestionNeedsYes) {
    online = true;
    GuiApp& a = Start();
    struct Case {
        std::string answer;
        bool starts;
    } cases[] = {{"no", false}, {"'YES'", true}, {"yes please", false}, {"", false}, {"Yes", true}};
    for (const Case& c : cases) {
        started.clear();
        prompter.Text(c.answer);
        a.runControl().StartWorker();
        EXPECT_EQ(started.size(), c.starts ? 1u : 0u) << c.answer;
        // Every online question offers "no" as its prefilled reply.
        EXPECT_EQ(prompter.asked.back().extra, "no");
    }
    // 52 characters is the first line of the question, line feed included.
    EXPECT_EQ(prompter.asked.back().text.substr(0, 52),
              "It seems that Sandock is connected to the Internet.\n");
}

TEST_F(GuiFixture, StartAfterCancelledSavePromptDoesNothing) {
    GuiApp& a = Start();
    a.state().profileModified = true;
    // Cancel on the save question aborts START, so nothing is started.
    prompter.Answer_(Answer::Cancel);
    a.runControl().StartWorker();
    EXPECT_TRUE(started.empty());
}

TEST_F(GuiFixture, StopAndResetWriteStatus) {
    workerRunning = true;
    GuiApp& a = Start();
    // Cancel leaves quit at 0 and STOP enabled. Yes writes quit 1, disables STOP and logs the
    // pending stop.
    prompter.Answer_(Answer::Cancel);
    a.HandleEvent(ControlEvent_(C::MainStop, ControlEvent::Clicked));
    EXPECT_EQ(Status("quit"), "0");
    EXPECT_TRUE(view.Enabled(C::MainStop));

    prompter.Answer_(Answer::Yes);
    a.HandleEvent(ControlEvent_(C::MainStop, ControlEvent::Clicked));
    EXPECT_EQ(Status("quit"), "1");
    EXPECT_FALSE(view.Enabled(C::MainStop));
    EXPECT_EQ(LogMessages(Path()).back(), "Analysis stopped (pending)");

    const size_t lines = LogMessages(Path()).size();
    // The third answer, No, writes quit 2 and logs nothing.
    prompter.Answer_(Answer::No);
    a.runControl().StopRequest();
    EXPECT_EQ(Status("quit"), "2");
    EXPECT_EQ(LogMessages(Path()).size(), lines);  // nothing logged

    StatusUpdate u;
    u.last = "/s/a";
    u.progressmax = 3;
    u.progressact = 2;
    u.starttime = 99;
    ASSERT_TRUE(WriteStatus(Path(), u));
    // Reset answered No leaves last as it is. Yes clears last, quit, progressact and starttime,
    // but keeps progressmax 3.
    prompter.Answer_(Answer::No);
    a.runControl().ResetRequest();
    EXPECT_EQ(Status("last"), "/s/a");
    prompter.Answer_(Answer::Yes);
    a.runControl().ResetRequest();
    EXPECT_EQ(prompter.asked.back().title, "SANDOCK");
    EXPECT_EQ(prompter.asked.back().text, "Do you really want to reset all progress?");
    EXPECT_EQ(Status("last"), "");
    EXPECT_EQ(Status("quit"), "0");
    EXPECT_EQ(Status("progressact"), "0");
    EXPECT_EQ(Status("starttime"), "0");
    EXPECT_EQ(Status("progressmax"), "3");
    EXPECT_EQ(LogMessages(Path()).back(), "Analysis resetted");
    // The bytes before [status] are untouched by all of this.
    const std::string text = ReadFile(Path());
    // The bytes before [status] still equal the built-in default's, so stop and reset rewrite only
    // that section.
    EXPECT_EQ(text.substr(0, text.find("[status]")),
              std::string(kDefaultProfile).substr(0, std::string(kDefaultProfile).find("[status]")));
}

TEST_F(GuiFixture, StopTellsWhenTheStatusCannotBeWrittenAndLogsNothing) {
    GuiApp& a = Start();
    workerRunning = true;
    // The profile becomes a directory: the status write fails.
    ASSERT_EQ(unlink(Path().c_str()), 0);
    ASSERT_EQ(mkdir(Path().c_str(), 0755), 0);
    prompter.Answer_(Answer::Yes);
    a.runControl().StopRequest();
    for (const std::string& m : LogMessages(Path())) EXPECT_NE(m, "Analysis stopped (pending)");
    // The first question is the stop question, so the failure message is the second.
    ASSERT_GE(prompter.asked.size(), 2u);
    EXPECT_EQ(prompter.asked[1].text.find("Couldn't stop the analysis"), 0u) << prompter.asked[1].text;
}

TEST_F(GuiFixture, SourceAndFolderChoosers) {
    GuiApp& a = Start();
    // Two replies: the list choice, then the folder path. Changing the source through the chooser
    // logs the reset.
    prompter.Text("Select a directory ...");
    prompter.Text("/samples/");
    a.HandleEvent(ControlEvent_(C::MainSourceChooser, ControlEvent::Clicked));
    EXPECT_EQ(view.Text(C::MainSource), "/samples/");
    EXPECT_EQ(prompter.asked[1].kind, "folder");
    EXPECT_EQ(prompter.asked[1].title, "Select samplesource");
    EXPECT_EQ(LogMessages(Path()).back(), "Sample-Source changed => Analysis resetted");

    prompter.Text("Select a file ...");
    // An empty path cancels the file chooser, and the source keeps "/samples/".
    prompter.Text("");  // cancelled: unchanged
    a.runControl().SourceChooser();
    EXPECT_EQ(view.Text(C::MainSource), "/samples/");
    EXPECT_EQ(prompter.asked.back().kind, "file");

    // The FTP chooser takes a single reply, the folder, with no method list before it.
    prompter.Text("/ftp/");
    a.HandleEvent(ControlEvent_(C::GenFtpChooser, ControlEvent::Clicked));
    EXPECT_EQ(view.Text(C::GenFtp), "/ftp/");
    EXPECT_EQ(prompter.asked.back().title, "Select FTP-directory");
}
