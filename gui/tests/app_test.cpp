#include "sandock/gui/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "fakes.h"
#include "sandock/default_profile.h"
#include "sandock/gui/profile_controls.h"
#include "sandock/gui/profile_list.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/text.h"

using namespace sandock;
using namespace sandock::gui;
using namespace sandock::gui::test;
using C = ControlId;

namespace {

class GuiFixture : public ::testing::Test {
  protected:
    GuiFixture() {
        services.isWorkerRunning = [this](const std::string&, const std::string&) { return workerRunning; };
        services.onlineCheck = [this] { return online; };
        services.startWorker = [this](const std::vector<std::string>& argv) {
            started.push_back(argv);
            return startSucceeds;
        };
        services.virtualBoxGeneration = [this] { return generation; };
        services.workerProgram = "/opt/sandock/sandock-cpr";
    }

    GuiApp& Start() {
        app = std::make_unique<GuiApp>(view, prompter, services);
        app->Startup();
        return *app;
    }
    std::string Dir() const { return home.profileDir(); }
    std::string Path(const std::string& name = "default.pref") const { return Dir() + name; }
    Event ControlEvent_(ControlId c, ControlEvent sub) {
        Event e;
        e.kind = EventKind::Control;
        e.control = c;
        e.sub = sub;
        return e;
    }
    Event MenuEvent(MenuId m) {
        Event e;
        e.kind = EventKind::Menu;
        e.menu = m;
        return e;
    }
    std::string Status(const std::string& key) {
        Profile p;
        EXPECT_TRUE(p.Open(Path(app->state().currentProfile)));
        p.SelectGroup("status");
        return p.ReadText(key, "<missing>");
    }

    TempHome home;
    MemoryView view;
    ScriptedPrompter prompter;
    Services services;
    bool workerRunning = false, online = false, startSucceeds = true;
    int generation = 0;
    std::vector<std::vector<std::string>> started;
    std::unique_ptr<GuiApp> app;
};

}  // namespace

TEST_F(GuiFixture, FirstStartCreatesTheDefaultProfileAndSettings) {
    GuiApp& a = Start();
    EXPECT_EQ(ReadFile(Path()), std::string(kDefaultProfile));
    EXPECT_TRUE(FileExists(Dir() + "sandock.dat"));
    EXPECT_EQ(view.Title(WindowId::Main), "Sandock 2.1 [default.pref]");
    EXPECT_FALSE(a.state().profileModified);
    EXPECT_EQ(view.Text(C::GenSampleName), "shady");
    EXPECT_EQ(view.Text(C::GenRevertCmd), "VBoxManage snapshot %vmid% discardcurrent -state");
    EXPECT_EQ(view.Text(C::ResAfter), "tcpdump -n -p -r  - < %sample%++windump.pcap > %sample%++windump.txt");
    EXPECT_EQ(view.ListCount(C::TypList), 6);
    EXPECT_EQ(view.ListText(C::TypList, 2), "URL");
    EXPECT_TRUE(view.ListChecked(C::TypList, 2));
    ASSERT_EQ(a.state().sampleTypes.size(), 6u);
    EXPECT_EQ(a.state().sampleTypes[3].scripts.size(), 9u);
    EXPECT_EQ(a.state().sampleTypes[0].regexNot, "\\(DLL\\)");
    // Run controls: no worker.
    EXPECT_TRUE(view.Enabled(C::MainStart));
    EXPECT_FALSE(view.Enabled(C::MainStop));
    EXPECT_FALSE(view.Enabled(C::MainActual));
    EXPECT_FALSE(view.Visible(C::MainProgress));
    EXPECT_EQ(view.Text(C::GenVmSolution), "Virtual Box");
    EXPECT_FALSE(view.Enabled(C::TypDownload));
    EXPECT_EQ(view.MenuText(MenuId::Tooltips), "Disable tooltips");
    EXPECT_EQ(prompter.asked.size(), 0u);
}

// The instance port, the sample queue and the capture interface have no control: values set by hand
// survive saving, in the table's order, and a profile without them gets none.
TEST_F(GuiFixture, SavingKeepsTheKeysWithoutAControl) {
    WriteFile(Path(),
              "[general]\ncapture_interface = vnet0\nsamplequeue = sqlite:/var/lib/sandock/queue.db\n"
              "instance_port = 12400\n[cpr]\n[cpp]\n[status]\n");
    GuiApp& a = Start();
    ASSERT_TRUE(a.SaveProfile());
    EXPECT_NE(ReadFile(Path()).find("killall2c = 1\ninstance_port = 12400\nsamplequeue = "
                                    "sqlite:/var/lib/sandock/queue.db\ncapture_interface = vnet0\n[cpr]"),
              std::string::npos)
        << ReadFile(Path());
}

TEST_F(GuiFixture, SavingTheDefaultProfileWritesTheGuiLayout) {
    GuiApp& a = Start();
    ASSERT_TRUE(a.SaveProfile());
    const std::string saved = ReadFile(Path());
    // Version, the general keys in their order (auto-reset added), [status] carried over last.
    EXPECT_EQ(
        saved.substr(0, saved.find("[cpr]")),
        "[version]\nversion = 2.1\nbuild = 78\n[general]\nsamplename = shady\nftp_path = \n"
        "results_directory = \nuse_timestamp_subfolders = 1\nvmid = \nsamplesource = \n"
        "samplesource_persistence = 0\nsamplesource_override = 0\nsamplesource_autoreset = 0\n"
        "rundescription = \ntimeout_startvm = 60\ntimeout_stopvm = 60\ntimeout_revertvm = 60\n"
        "command_startvm = VBoxManage startvm %vmid%\ncommand_stopvm = VBoxManage controlvm %vmid% poweroff\n"
        "command_revertvm = VBoxManage snapshot %vmid% discardcurrent -state\nkillall1a = 1\nkillall1b = 1\n"
        "killall1c = 1\nkillall2a = 1\nkillall2b = 1\nkillall2c = 1\n");
    EXPECT_NE(saved.find("[cpr]\nexecute.while.every = 0\nexecute.after = tcpdump"), std::string::npos);
    EXPECT_NE(saved.find("execute.after.after_zipping = 0\n[cpp]\ndefine.result = [procmon.pml]\n"),
              std::string::npos);
    EXPECT_NE(
        saved.find(
            "[type-exe]\nactive = 1\ndescription = A standard Windows .exe-file\noverride_suffix = exe\n"
            "regex_equ = for MS Windows\nregex_not = \\(DLL\\)\nfile_tool = \ntimeout_result = 240\n"
            "timeout_sample = 60\ntimeout_sample_plus = 60\nsuffix = \nscript = %sample%\n[type-dll]"),
        std::string::npos);
    const std::string tail =
        "[status]\nlast = \nquit = 0\nsuffix = \ntype = \nprogressmax = \nprogressact = \n"
        "starttime = \nactual = \n";
    EXPECT_EQ(saved.substr(saved.size() - tail.size()), tail);
    // Loading and saving again changes nothing.
    ASSERT_TRUE(a.LoadProfile());
    ASSERT_TRUE(a.SaveProfile());
    EXPECT_EQ(ReadFile(Path()), saved);
}

TEST_F(GuiFixture, EncodingEditorsAndDefaultsOnLoadAndSave) {
    WriteFile(Path(),
              "[general]\nsamplename = s\n[cpr]\nEXECUTE.AFTER = a{equ}b\nexecute.before = "
              "first\nexecute.before = \n"
              "execute.before = lost\n[cpp]\nexecute.before = x=1\n[type-t]\nactive = 0\nscript = set a=b\n"
              "suffix = exe\n[status]\nquit = 0\n");
    GuiApp& a = Start();
    EXPECT_EQ(view.Text(C::ResAfter), "a=b");             // decoded, key read in capitals
    EXPECT_EQ(view.Text(C::ResBefore), "first\n\nlost");  // shown whole
    EXPECT_EQ(view.Text(C::GenStopTimeout), "60");        // missing timeout
    EXPECT_EQ(view.Text(C::GenStartCmd), "VBoxManage startvm %vmid%");
    EXPECT_FALSE(view.Checked(C::MainAutoReset));
    ASSERT_TRUE(a.SaveProfile());
    const std::string saved = ReadFile(Path());
    // The blank line is no command; the line after it is kept (the editor shows it).
    EXPECT_NE(saved.find("execute.before = first\nexecute.before = lost\nexecute.while.every = 0\n"
                         "execute.after = a{equ}b\n"),
              std::string::npos);
    EXPECT_NE(saved.find("[cpp]\nexecute.before = x{equ}1\n"), std::string::npos);
    EXPECT_NE(saved.find("suffix = exe\nscript = set a=b\n"), std::string::npos);  // types not encoded
    EXPECT_NE(saved.find("timeout_stopvm = 60\n"), std::string::npos);
    EXPECT_NE(saved.find("samplesource_autoreset = 0\n"), std::string::npos);
}

TEST_F(GuiFixture, DirectoryKeysAreSavedWithTheirFinalSlash) {
    WriteFile(Path(), "[general]\nsamplename = s\n[status]\nquit = 0\n");
    GuiApp& a = Start();
    const struct {
        std::string ftp, results, savedFtp, savedResults;
    } cases[] = {
        {"/srv/sandock/ftp", "/srv/sandock/results", "/srv/sandock/ftp/", "/srv/sandock/results/"},
        {"/srv/sandock/ftp/", "/srv/sandock/results/", "/srv/sandock/ftp/", "/srv/sandock/results/"},
        {"", "", "", ""},  // nothing typed stays nothing, never the root directory
    };
    for (const auto& c : cases) {
        view.SetText(C::GenFtp, c.ftp);
        view.SetText(C::GenResults, c.results);
        ASSERT_TRUE(a.SaveProfile());
        const std::string saved = ReadFile(Path());
        EXPECT_NE(saved.find("\nftp_path = " + c.savedFtp + "\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("\nresults_directory = " + c.savedResults + "\n"), std::string::npos) << saved;
    }
}

TEST_F(GuiFixture, SaveCarriesStatusOverAndMovesItLast) {
    WriteFile(Path(),
              "[general]\n[status]\nlast = /s/one\nprogressact = 3\nweird = kept\n[type-x]\nactive = 1\n");
    GuiApp& a = Start();
    ASSERT_TRUE(a.SaveProfile());
    const std::string saved = ReadFile(Path());
    EXPECT_EQ(
        saved.substr(saved.find("[type-x]")),
        "[type-x]\nactive = 1\ndescription = \noverride_suffix = \nregex_equ = \nregex_not = \nfile_tool = \n"
        "timeout_result = 0\ntimeout_sample = 0\ntimeout_sample_plus = 0\n[status]\nlast = /s/one\n"
        "progressact = 3\nweird = kept\n");
    // No temporary files are left beside the profile.
    EXPECT_EQ(BuildProfileList(Dir()), "default|");
}

TEST_F(GuiFixture, RevertCommandUpgradeForVirtualBox3WithoutMarkingModified) {
    generation = 3;
    GuiApp& a = Start();
    EXPECT_EQ(view.Text(C::GenRevertCmd), "VBoxManage snapshot %vmid% restorecurrent");
    EXPECT_FALSE(a.state().profileModified);
    Profile p;
    ASSERT_TRUE(p.Open(Path()));
    p.SelectGroup("general");
    EXPECT_EQ(p.ReadText("command_revertvm", ""), "VBoxManage snapshot %vmid% restorecurrent");
}

TEST_F(GuiFixture, EditsSetTheMarkerAndSaveClearsIt) {
    GuiApp& a = Start();
    a.HandleEvent({});
    EXPECT_FALSE(a.state().profileModified);
    // An editor change is seen by the fingerprint.
    view.SetText(C::ProTools, "tool.exe");
    a.HandleEvent({});
    EXPECT_TRUE(a.state().profileModified);
    EXPECT_EQ(view.Title(WindowId::Main), "Sandock 2.1 [default.pref*]");
    a.HandleEvent({});
    EXPECT_EQ(view.Title(WindowId::Main), "Sandock 2.1 [default.pref*]");
    a.HandleEvent(MenuEvent(MenuId::Save));
    EXPECT_FALSE(a.state().profileModified);
    EXPECT_EQ(view.Title(WindowId::Main), "Sandock 2.1 [default.pref]");
    EXPECT_EQ(LogMessages(Path()).back(), "Configuration saved");
    // A one-line entry marks through its change event.
    view.SetText(C::GenVmInstance, "vm1");
    a.HandleEvent(ControlEvent_(C::GenVmInstance, ControlEvent::Changed));
    EXPECT_TRUE(a.state().profileModified);
    // The sample-name field filters on change.
    view.SetText(C::GenSampleName, "sha-dy");
    view.SetCursor(C::GenSampleName, 4);
    a.HandleEvent(ControlEvent_(C::GenSampleName, ControlEvent::Changed));
    EXPECT_EQ(view.Text(C::GenSampleName), "shady");
    EXPECT_EQ(view.Cursor(C::GenSampleName), 3);
}

TEST_F(GuiFixture, SavePromptAnswers) {
    GuiApp& a = Start();
    EXPECT_TRUE(a.SavePrompt());  // not modified: no question
    EXPECT_TRUE(prompter.asked.empty());
    a.state().profileModified = true;
    prompter.Answer_(Answer::Cancel);
    EXPECT_FALSE(a.SavePrompt());
    prompter.Answer_(Answer::No);
    EXPECT_TRUE(a.SavePrompt());
    EXPECT_TRUE(a.state().profileModified);
    view.SetText(C::GenVmInstance, "vm7");
    prompter.Answer_(Answer::Yes);
    EXPECT_TRUE(a.SavePrompt());
    EXPECT_FALSE(a.state().profileModified);
    EXPECT_NE(ReadFile(Path()).find("vmid = vm7\n"), std::string::npos);
    EXPECT_EQ(prompter.asked[0].text, "Configuration has been changed. Do you want to save it now?");
}

// Typing in the sample source never touches the run; leaving the field, Save or START commit the text,
// and the run is reset once, only when it really differs from the source the run was made for.
TEST_F(GuiFixture, SampleSourceResetsTheRunOnceWhenTheChangeIsCommitted) {
    enum Commit { FocusOut, Save, StartButton };
    struct Case {
        const char* name;
        std::vector<std::string> typed;  // the field's text after each keystroke
        Commit commit;
        bool reset;
    };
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
        GuiApp a(caseView, prompter, services);
        a.Startup();
        const std::string profile = caseHome.profileDir() + "default.pref";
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
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Sample-Source changed => Analysis resetted"),
                  c.reset ? 1 : 0);
        Profile p;
        ASSERT_TRUE(p.Open(profile));
        p.SelectGroup("status");
        EXPECT_EQ(p.ReadText("progressact", ""), c.reset ? "0" : "5");
        EXPECT_EQ(p.ReadText("last", ""), c.reset ? "" : "/s/w");
        EXPECT_EQ(p.ReadText("progressmax", ""), "8");  // never touched by a reset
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
    a.StatusRefresh();
    EXPECT_EQ(view.Text(C::MainActual), "/s/now.exe");
    EXPECT_EQ(view.strip.whiteWidth, 600);
    EXPECT_EQ(view.strip.greyWidth, 0);
    EXPECT_EQ(view.progressMax, 5);
    // progressmax 0 draws with max 1; a wider window gives a wider strip.
    u = {};
    u.progressmax = 0;
    u.progressact = 0;
    ASSERT_TRUE(WriteStatus(Path(), u));
    view.win(WindowId::Main).size = {990, 320};
    a.StatusRefresh();
    EXPECT_EQ(view.strip.width, 800);
    EXPECT_EQ(view.strip.greyWidth, 800);
    // The worker shows up: run controls follow.
    workerRunning = true;
    a.StatusRefresh();
    EXPECT_FALSE(view.Enabled(C::MainStart));
    EXPECT_FALSE(view.Enabled(C::MainSource));
    EXPECT_FALSE(view.Enabled(C::MainReset));
    EXPECT_TRUE(view.Enabled(C::MainStop));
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
    EXPECT_EQ(a.state().logReadOffset, static_cast<int64_t>(log.size()));
    a.Log("fresh");
    a.StatusRefresh();
    EXPECT_EQ(view.ListCount(C::MainLog), 10000);
    EXPECT_NE(view.ListText(C::MainLog, 9999).find("| fresh"), std::string::npos);
    EXPECT_EQ(view.ListText(C::MainLog, 0), "2026/01/01 - 00:00:00 | line 7");
}

TEST_F(GuiFixture, StartPassesTheProfileNameAsOneArgument) {
    WriteFile(Dir() + "sandock.dat", "actual_configurationfile = my \"odd\" *name.pref\n");
    GuiApp& a = Start();
    EXPECT_EQ(a.state().currentProfile, "my \"odd\" *name.pref");
    a.HandleEvent(ControlEvent_(C::MainStart, ControlEvent::Clicked));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0],
              (std::vector<std::string>{"/opt/sandock/sandock-cpr", "my \"odd\" *name.pref", "force"}));
    EXPECT_TRUE(prompter.asked.empty());
    // A program that cannot be started is logged.
    startSucceeds = false;
    a.StartWorker();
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
        a.StartWorker();
        EXPECT_EQ(started.size(), c.starts ? 1u : 0u) << c.answer;
        EXPECT_EQ(prompter.asked.back().extra, "no");
    }
    EXPECT_EQ(prompter.asked.back().text.substr(0, 52),
              "It seems that Sandock is connected to the Internet.\n");
}

TEST_F(GuiFixture, StartAfterCancelledSavePromptDoesNothing) {
    GuiApp& a = Start();
    a.state().profileModified = true;
    prompter.Answer_(Answer::Cancel);
    a.StartWorker();
    EXPECT_TRUE(started.empty());
}

TEST_F(GuiFixture, StopAndResetWriteStatus) {
    workerRunning = true;
    GuiApp& a = Start();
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
    prompter.Answer_(Answer::No);
    a.StopRequest();
    EXPECT_EQ(Status("quit"), "2");
    EXPECT_EQ(LogMessages(Path()).size(), lines);  // nothing logged

    StatusUpdate u;
    u.last = "/s/a";
    u.progressmax = 3;
    u.progressact = 2;
    u.starttime = 99;
    ASSERT_TRUE(WriteStatus(Path(), u));
    prompter.Answer_(Answer::No);
    a.ResetRequest();
    EXPECT_EQ(Status("last"), "/s/a");
    prompter.Answer_(Answer::Yes);
    a.ResetRequest();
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
    EXPECT_EQ(text.substr(0, text.find("[status]")),
              std::string(kDefaultProfile).substr(0, std::string(kDefaultProfile).find("[status]")));
}

TEST_F(GuiFixture, QuitProcedure) {
    GuiApp& a = Start();
    Event close;
    close.kind = EventKind::CloseWindow;
    close.window = WindowId::Config;
    view.ShowWindow(WindowId::Config, true);
    a.HandleEvent(close);
    EXPECT_FALSE(view.WindowShown(WindowId::Config));
    EXPECT_FALSE(a.QuitRequested());

    workerRunning = true;
    prompter.Answer_(Answer::No);
    a.HandleEvent(MenuEvent(MenuId::Quit));
    EXPECT_FALSE(a.QuitRequested());
    EXPECT_EQ(prompter.asked.back().text,
              "Analysis still running! If you close the GUI analysis will continue!\nQuit the GUI?");
    prompter.Answer_(Answer::Yes);
    close.window = WindowId::Main;
    a.HandleEvent(close);
    EXPECT_TRUE(a.QuitRequested());
}

TEST_F(GuiFixture, QuitWithoutWorkerAsksOnlyAboutUnsavedChanges) {
    GuiApp& a = Start();
    a.state().profileModified = true;
    prompter.Answer_(Answer::Cancel);
    a.QuitProcedure();
    EXPECT_FALSE(a.QuitRequested());
    prompter.Answer_(Answer::No);
    a.QuitProcedure();
    EXPECT_TRUE(a.QuitRequested());
    EXPECT_EQ(prompter.unexpected, 0);
}

// The backup of a killed worker is dealt with before the profile is shown, only while no worker runs: a
// whole profile (saved after the backup) stays and the backup is set aside; a lost one is restored. The
// windows show what is on disk either way.
TEST_F(GuiFixture, BackupOfAForcedQuitOnlyWithoutWorkerAndTheWindowShowsTheDisk) {
    mkdir(Dir().c_str(), 0755);
    const std::string backup = "[general]\nsamplename = frombackup\n[status]\n";
    WriteFile(Path(), ReplaceAll(std::string(kDefaultProfile), "samplename = shady", "samplename = saved"));
    WriteFile(Path() + ".bak", backup);
    workerRunning = true;
    Start();
    EXPECT_TRUE(FileExists(Path() + ".bak"));  // the running worker's
    EXPECT_EQ(view.Text(C::GenSampleName), "saved");

    workerRunning = false;
    struct Case {
        const char* name;
        std::string profile;
        std::string shown;
        bool restored;
    };
    const Case cases[] = {
        {"saved after the backup", ReadFile(Path()), "saved", false},
        {"emptied", "", "frombackup", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path(), c.profile);
        WriteFile(Path() + ".bak", backup);
        MemoryView fresh;
        GuiApp second(fresh, prompter, services);
        second.Startup();
        EXPECT_FALSE(FileExists(Path() + ".bak"));
        EXPECT_EQ(fresh.Text(C::GenSampleName), c.shown);
        EXPECT_EQ(fresh.Title(WindowId::Main), "Sandock 2.1 [default.pref]");  // no "*": shown = on disk
        if (c.restored) {
            EXPECT_EQ(ReadFile(Path()), backup);
        }
        const std::string last = fresh.ListText(C::MainLog, fresh.ListCount(C::MainLog) - 1);
        EXPECT_NE(
            last.find(c.restored ? "Configuration file has been restored due to a forced quit last time!"
                                 : "set aside as " + Path() + ".bak.old"),
            std::string::npos)
            << last;
    }
}

// A profile another program replaced (a worker's restore, a hand edit) is shown anew at the next refresh,
// unless the windows hold edits of their own.
TEST_F(GuiFixture, ConfigurationChangedOnDiskIsShownUnlessEdited) {
    GuiApp& a = Start();
    const std::string original = ReadFile(Path());
    WriteFile(Path(), ReplaceAll(original, "samplename = shady", "samplename = fromdisk"));
    a.StatusRefresh();
    EXPECT_EQ(view.Text(C::GenSampleName), "fromdisk");
    EXPECT_FALSE(a.state().profileModified);
    // A status write of the worker is no configuration change: the edits stay.
    view.SetText(C::MainDescription, "mine");
    a.HandleEvent(ControlEvent_(C::MainDescription, ControlEvent::Changed));
    ASSERT_TRUE(WriteStatus(Path(), {.progressact = 3}));
    WriteFile(Path(), ReplaceAll(ReadFile(Path()), "samplename = fromdisk", "samplename = again"));
    a.StatusRefresh();
    EXPECT_EQ(view.Text(C::MainDescription), "mine");
    EXPECT_EQ(view.Text(C::GenSampleName), "fromdisk");
    EXPECT_NE(view.Title(WindowId::Main).find("*]"), std::string::npos);
}

TEST_F(GuiFixture, SettingsFileNamesTheProfileAndTheTooltipFlag) {
    WriteFile(Dir() + "sandock.dat", "actual_configurationfile = other.pref\nshow_tooltips = 0\n");
    GuiApp& a = Start();
    EXPECT_EQ(a.state().currentProfile, "other.pref");
    EXPECT_TRUE(FileExists(Path("other.pref")));  // created from the built-in default
    EXPECT_EQ(view.MenuText(MenuId::Tooltips), "Enable tooltips");
    a.HandleEvent(MenuEvent(MenuId::Tooltips));
    EXPECT_EQ(view.MenuText(MenuId::Tooltips), "Disable tooltips");
    EXPECT_EQ(ReadFile(Dir() + "sandock.dat"), "actual_configurationfile = other.pref\nshow_tooltips = 1\n");
    // A settings file pointing outside the directory falls back to the default profile.
    WriteFile(Dir() + "sandock.dat", "actual_configurationfile = ../escape.pref\n");
    ASSERT_TRUE(a.ReadSettings());
    EXPECT_EQ(a.state().currentProfile, "default.pref");
}

TEST_F(GuiFixture, FailedSaveAsStaysOnTheOldNameAndKeepsTheEdits) {
    GuiApp& a = Start();
    view.SetText(C::MainDescription, "edited");
    a.HandleEvent(ControlEvent_(C::MainDescription, ControlEvent::Changed));
    // A directory named like the target: the profile cannot be written there.
    ASSERT_EQ(mkdir(Path("taken.pref").c_str(), 0755), 0);
    prompter.Text("taken");
    prompter.Answer_(Answer::Yes);  // "This file already exists"? (not asked for a directory)
    a.HandleEvent(MenuEvent(MenuId::SaveAs));
    EXPECT_EQ(a.state().currentProfile, "default.pref");
    EXPECT_EQ(view.Title(WindowId::Main), "Sandock 2.1 [default.pref*]");
    EXPECT_EQ(view.Text(C::MainDescription), "edited");
    EXPECT_TRUE(a.state().profileModified);
    bool told = false;
    for (const gui::test::Asked& q : prompter.asked)
        told |= q.text.find("Couldn't write the configuration file") == 0;
    EXPECT_TRUE(told);
    // The settings still name the old profile.
    EXPECT_EQ(ReadFile(Dir() + "sandock.dat").find("taken"), std::string::npos);
}

TEST_F(GuiFixture, UnusableProfileDirectoryIsToldAtOnceAndNothingWaits) {
    // A file where the profile directory should be: no lock and no file can be created inside.
    ASSERT_EQ(rmdir(Dir().c_str()) == 0 || !FileExists(Dir()), true);
    WriteFile(home.path() + ".sandock", "not a directory");
    const auto begin = std::chrono::steady_clock::now();
    GuiApp& a = Start();
    a.HandleEvent(ControlEvent_(C::MainStop, ControlEvent::Clicked));
    a.StatusRefresh();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(seconds, 10);  // the lock module would spin 60 s per attempt
    ASSERT_FALSE(prompter.asked.empty());
    EXPECT_NE(prompter.asked[0].text.find("The profile directory '" + Dir() + "' cannot be written"),
              std::string::npos)
        << prompter.asked[0].text;
    EXPECT_FALSE(a.state().profileDirectoryWritable);
}

// Needs an unprivileged user (root writes anywhere); CTest runs it as "nobody" when it runs as root.
TEST_F(GuiFixture, ReadOnlyProfileDirectoryIsToldAtOnceAndSavingSaysWhy) {
    if (geteuid() == 0) GTEST_SKIP() << "run as an unprivileged user";
    // The remembered profile is read without its lock and shown with its title.
    WriteFile(Path("lab.pref"),
              ReplaceAll(std::string(kDefaultProfile), "samplename = shady", "samplename = lab"));
    WriteFile(Dir() + "sandock.dat", "actual_configurationfile = lab.pref\nshow_tooltips = 1\n");
    WriteFile(Path("lab.pref") + ".log", "2026/01/02 - 03:04:05 | Analysis started\n");
    ASSERT_EQ(chmod(Dir().c_str(), 0555), 0);
    // The program's own worker probe: it reads the profile's instance port under the profile's lock.
    services.isWorkerRunning = Services::Real().isWorkerRunning;
    const auto begin = std::chrono::steady_clock::now();
    GuiApp& a = Start();
    EXPECT_EQ(view.Title(WindowId::Main), "Sandock 2.1 [lab.pref]");
    EXPECT_EQ(view.Text(C::GenSampleName), "lab");
    EXPECT_EQ(view.ListCount(C::TypList), 6);
    ASSERT_EQ(view.ListCount(C::MainLog), 1);
    EXPECT_EQ(view.ListText(C::MainLog, 0), "2026/01/02 - 03:04:05 | Analysis started");
    ASSERT_EQ(prompter.asked.size(), 1u);  // the directory, said once
    EXPECT_NE(prompter.asked[0].text.find("read without its lock"), std::string::npos);
    view.SetText(C::MainDescription, "edited");
    a.HandleEvent(ControlEvent_(C::MainDescription, ControlEvent::Changed));
    EXPECT_FALSE(a.SaveProfile());
    a.StatusRefresh();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    chmod(Dir().c_str(), 0755);
    EXPECT_LT(seconds, 10);  // no lock attempt waits for the lock module's give-up time
    ASSERT_GE(prompter.asked.size(), 2u);
    EXPECT_NE(prompter.asked[0].text.find("The profile directory '" + Dir() + "' cannot be written"),
              std::string::npos)
        << prompter.asked[0].text;
    EXPECT_NE(prompter.asked.back().text.find("is not writable"), std::string::npos)
        << prompter.asked.back().text;
    EXPECT_EQ(view.Text(C::MainDescription), "edited");
    EXPECT_TRUE(a.state().profileModified);
    EXPECT_EQ(a.state().currentProfile, "lab.pref");
}

TEST_F(GuiFixture, StopTellsWhenTheStatusCannotBeWrittenAndLogsNothing) {
    GuiApp& a = Start();
    workerRunning = true;
    // The profile becomes a directory: the status write fails.
    ASSERT_EQ(unlink(Path().c_str()), 0);
    ASSERT_EQ(mkdir(Path().c_str(), 0755), 0);
    prompter.Answer_(Answer::Yes);
    a.StopRequest();
    for (const std::string& m : LogMessages(Path())) EXPECT_NE(m, "Analysis stopped (pending)");
    ASSERT_GE(prompter.asked.size(), 2u);
    EXPECT_EQ(prompter.asked[1].text.find("Couldn't stop the analysis"), 0u) << prompter.asked[1].text;
}

TEST_F(GuiFixture, SelectingASampleTypeDoesNotMarkTheProfileChanged) {
    GuiApp& a = Start();
    ASSERT_GT(view.ListCount(C::TypList), 0);
    view.ListSelect(C::TypList, 0);
    a.HandleEvent(ControlEvent_(C::TypList, ControlEvent::RowSelected));
    a.HandleEvent({});
    EXPECT_FALSE(a.state().profileModified);
    EXPECT_EQ(view.Title(WindowId::Main).find("*]"), std::string::npos);
}

TEST_F(GuiFixture, ProgressValuesWithAFractionAreRead) {
    GuiApp& a = Start();
    StatusUpdate u;
    u.progressact = 0;
    ASSERT_TRUE(WriteStatus(Path(), u));
    std::string text = ReadFile(Path());
    text = ReplaceAll(text, "progressact = 0\n", "progressact = 2.5\n");
    text = ReplaceAll(text, "progressmax = ", "progressmax = 10");
    WriteFile(Path(), text);
    a.RefreshStatus();
    // 2.5 of 10: a quarter of the strip is white.
    EXPECT_NEAR(static_cast<double>(view.strip.whiteWidth) / view.strip.width, 0.25, 0.02);
}

TEST_F(GuiFixture, SaveAsWithTheProposedName) {
    GuiApp& a = Start();
    prompter.Text("Copy of default");
    a.HandleEvent(MenuEvent(MenuId::SaveAs));
    EXPECT_EQ(prompter.asked[0].extra, "Copy of default");
    EXPECT_EQ(a.state().currentProfile, "Copy of default.pref");
    EXPECT_TRUE(FileExists(Path("Copy of default.pref")));
    EXPECT_EQ(view.Title(WindowId::Main), "Sandock 2.1 [Copy of default.pref]");
    EXPECT_NE(ReadFile(Dir() + "sandock.dat").find("actual_configurationfile = Copy of default.pref"),
              std::string::npos);
    // The new file has no [status] lines (none existed for it).
    const std::string saved = ReadFile(Path("Copy of default.pref"));
    EXPECT_EQ(saved.substr(saved.size() - 9), "[status]\n");

    prompter.Text("bad/name");
    prompter.Answer_(Answer::Ok);
    a.MenuSaveAs();
    EXPECT_EQ(prompter.asked.back().text, "Filename includes characters not supported by the filesystem!");
    EXPECT_EQ(a.state().currentProfile, "Copy of default.pref");
}

TEST_F(GuiFixture, NewEmptyConfigurationGetsGuiDefaults) {
    GuiApp& a = Start();
    prompter.Text("Create new empty configuration");
    prompter.Text("t");
    a.HandleEvent(MenuEvent(MenuId::New));
    EXPECT_EQ(a.state().currentProfile, "t.pref");
    const std::string saved = ReadFile(Path("t.pref"));
    EXPECT_NE(saved.find("samplename = abcd\n"), std::string::npos);
    EXPECT_NE(saved.find("timeout_stopvm = 60\n"), std::string::npos);
    EXPECT_NE(saved.find("command_revertvm = VBoxManage snapshot %vmid% discardcurrent -state\n"),
              std::string::npos);
    EXPECT_NE(
        saved.find("[cpr]\nexecute.while.every = 0\nexecute.after.after_zipping = 0\n[cpp]\n[status]\n"),
        std::string::npos);
    EXPECT_EQ(saved.find("[type-"), std::string::npos);
    EXPECT_EQ(saved.substr(saved.size() - 9), "[status]\n");
    EXPECT_EQ(view.ListCount(C::TypList), 0);
    EXPECT_EQ(prompter.unexpected, 0);
}

// A profile with empty sections shows the key table's GUI defaults and is saved back with them, the
// [general] and [cpr] keys in the table's order.
TEST_F(GuiFixture, EmptySectionsShowAndSaveTheTablesGuiDefaultsInTableOrder) {
    WriteFile(Path(), "[general]\n[cpr]\n[cpp]\n[status]\n");
    GuiApp& a = Start();
    ASSERT_TRUE(a.SaveProfile());
    Profile saved;
    saved.OpenText(ReadFile(Path()));
    for (std::string_view section : {keys::kGeneralSection, keys::kCprSection}) {
        SCOPED_TRACE(section);
        std::vector<std::pair<std::string, std::string>> expected, got;
        for (const KeyDecl& k : ProfileKeys())
            // Keys without a control (instance port, sample queue) are written only when the file has them.
            if (k.section == section && !k.repeated && (k.readers & kGuiReads) && FindProfileControl(k))
                expected.emplace_back(k.key, k.guiDefault);
        ASSERT_TRUE(saved.SelectGroup(section));
        for (const ProfileKey& k : saved.Keys()) got.emplace_back(k.name, k.value);
        EXPECT_EQ(got, expected);
    }
}

TEST_F(GuiFixture, NewConfigurationMethodsAndOverwrite) {
    GuiApp& a = Start();
    StatusUpdate u;
    u.last = "/s/3";
    u.progressact = 3;
    ASSERT_TRUE(WriteStatus(Path(), u));

    // Copy of the loaded profile carries its [status].
    prompter.Text("Copy from actual loaded configuration");
    prompter.Text("copy");
    a.MenuNew();
    EXPECT_EQ(a.state().currentProfile, "copy.pref");
    EXPECT_NE(ReadFile(Path("copy.pref")).find("last = /s/3\n"), std::string::npos);

    // Overwrite refused: the existing file stays byte for byte.
    const std::string before = ReadFile(Path());
    prompter.Text("Copy from original default-configuration");
    prompter.Text("default");
    prompter.Answer_(Answer::No);
    a.MenuNew();
    EXPECT_EQ(prompter.asked.back().text, "This file already exists. Overwrite?");
    EXPECT_EQ(ReadFile(Path()), before);
    EXPECT_EQ(a.state().currentProfile, "copy.pref");

    // By selection: the list leaves out lock directories.
    mkdir((Dir() + "lockfilemod_x.pref").c_str(), 0755);
    prompter.Text("Copy from existing configuration by selection ...");
    prompter.Text("default|");
    prompter.Text("sel");
    a.MenuNew();
    const Asked& list = prompter.asked[prompter.asked.size() - 2];
    EXPECT_EQ(list.text, "Select a configuration-file to copy:");
    EXPECT_EQ(list.extra.find("lockfilemod_"), std::string::npos);
    EXPECT_EQ(a.state().currentProfile, "sel.pref");
    EXPECT_NE(ReadFile(Path("sel.pref")).find("[type-pdf]"), std::string::npos);

    // Built-in default: written byte for byte, then saved in the GUI layout.
    prompter.Text("Copy from original default-configuration");
    prompter.Text("orig");
    a.MenuNew();
    EXPECT_NE(ReadFile(Path("orig.pref")).find("build = 78\n"), std::string::npos);

    // Cancelled method list: nothing happens.
    prompter.Text("");
    a.MenuNew();
    EXPECT_EQ(a.state().currentProfile, "orig.pref");
    EXPECT_EQ(prompter.unexpected, 0);
}

TEST_F(GuiFixture, OpenSwitchesProfileAndReloadsTheLog) {
    GuiApp& a = Start();
    WriteFile(Path("other.pref"), "[general]\nsamplename = other\nrundescription = second\n[status]\n");
    WriteFile(Path("other.pref") + ".log", "2026/01/01 - 00:00:00 | from other\n");
    prompter.Text("other|second");
    a.HandleEvent(MenuEvent(MenuId::Open));
    EXPECT_NE(prompter.asked[0].extra.find("other|second"), std::string::npos);
    EXPECT_EQ(a.state().currentProfile, "other.pref");
    EXPECT_EQ(view.Text(C::GenSampleName), "other");
    EXPECT_EQ(view.ListCount(C::MainLog), 1);
    EXPECT_EQ(view.ListText(C::MainLog, 0), "2026/01/01 - 00:00:00 | from other");
}

TEST_F(GuiFixture, RevertAsksAndReloads) {
    GuiApp& a = Start();
    view.SetText(C::GenFtp, "/changed/");
    prompter.Answer_(Answer::No);
    a.MenuRevert();
    EXPECT_EQ(view.Text(C::GenFtp), "/changed/");
    prompter.Answer_(Answer::Yes);
    a.MenuRevert();
    EXPECT_EQ(view.Text(C::GenFtp), "");
    EXPECT_EQ(prompter.asked.back().text, "Do you really want to discard all changes since the last save?");
}

TEST_F(GuiFixture, SourceAndFolderChoosers) {
    GuiApp& a = Start();
    prompter.Text("Select a directory ...");
    prompter.Text("/samples/");
    a.HandleEvent(ControlEvent_(C::MainSourceChooser, ControlEvent::Clicked));
    EXPECT_EQ(view.Text(C::MainSource), "/samples/");
    EXPECT_EQ(prompter.asked[1].kind, "folder");
    EXPECT_EQ(prompter.asked[1].title, "Select samplesource");
    EXPECT_EQ(LogMessages(Path()).back(), "Sample-Source changed => Analysis resetted");

    prompter.Text("Select a file ...");
    prompter.Text("");  // cancelled: unchanged
    a.SourceChooser();
    EXPECT_EQ(view.Text(C::MainSource), "/samples/");
    EXPECT_EQ(prompter.asked.back().kind, "file");

    prompter.Text("/ftp/");
    a.HandleEvent(ControlEvent_(C::GenFtpChooser, ControlEvent::Clicked));
    EXPECT_EQ(view.Text(C::GenFtp), "/ftp/");
    EXPECT_EQ(prompter.asked.back().title, "Select FTP-directory");
}

TEST_F(GuiFixture, ChoosersMarkTheProfileChangedSoQuitAsksToSave) {
    struct Case {
        ControlId button;
        std::vector<std::string> replies;  // list choice and/or chosen path
        ControlId field;
        std::string value;
    };
    const Case cases[] = {
        {C::GenFtpChooser, {"/srv/ftp/"}, C::GenFtp, "/srv/ftp/"},
        {C::GenResultsChooser, {"/srv/results/"}, C::GenResults, "/srv/results/"},
        {C::MainSourceChooser, {"Select a directory ...", "/srv/samples/"}, C::MainSource, "/srv/samples/"},
    };
    for (const Case& c : cases) {
        MemoryView v;
        gui::test::ScriptedPrompter p;
        GuiApp a(v, p, services);
        a.Startup();
        ASSERT_EQ(v.Title(WindowId::Main).find("*]"), std::string::npos);
        for (const std::string& r : c.replies) p.Text(r);
        a.HandleEvent(ControlEvent_(c.button, ControlEvent::Clicked));
        EXPECT_EQ(v.Text(c.field), c.value);
        EXPECT_NE(v.Title(WindowId::Main).find("*]"), std::string::npos) << Def(c.field).name;
        // Quit asks to save; "Yes" writes the chosen value.
        p.Answer_(Answer::Yes);
        a.HandleEvent(MenuEvent(MenuId::Quit));
        ASSERT_FALSE(p.asked.empty());
        EXPECT_EQ(p.asked.back().text, "Configuration has been changed. Do you want to save it now?");
        EXPECT_NE(sandock::test::ReadFile(a.ProfilePath()).find(c.value), std::string::npos)
            << Def(c.field).name;
        EXPECT_TRUE(a.QuitRequested());
    }
}

// The temporary file and the rename only need the directory: a write-protected profile is refused all the
// same, with the message of an unwritable directory, and stays as it was.
TEST_F(GuiFixture, WriteProtectedProfileIsNeverReplaced) {
    GuiApp& a = Start();
    const std::string before = ReadFile(Path());
    ASSERT_EQ(chmod(Path().c_str(), 0444), 0);
    view.SetText(C::MainDescription, "edited");
    a.HandleEvent(ControlEvent_(C::MainDescription, ControlEvent::Changed));
    prompter.Answer_(Answer::Yes);  // RESET
    a.ResetRequest();
    EXPECT_FALSE(a.SaveProfile());
    EXPECT_EQ(ReadFile(Path()), before);
    ASSERT_EQ(prompter.asked.size(), 3u);
    EXPECT_EQ(prompter.asked[1].text, "Couldn't reset the analysis: writing the status of '" + Path() +
                                          "' failed (the file '" + Path() + "' is write-protected)!");
    EXPECT_EQ(prompter.asked[2].text, "Couldn't write the configuration file '" + Path() + "'!\n(the file '" +
                                          Path() + "' is write-protected)");
    EXPECT_TRUE(a.state().profileModified);
    ASSERT_EQ(chmod(Path().c_str(), 0644), 0);
}

// Every edit of a sample-type reaches the question before it would be lost, and two types never share a
// name in the file.
TEST_F(GuiFixture, SampleTypeMarksAndNamesAreNeverLostOrMerged) {
    GuiApp& a = Start();
    // Unticking a type is a change: Quit asks.
    view.ListSetChecked(C::TypList, 1, false);
    Event toggled = ControlEvent_(C::TypList, ControlEvent::RowToggled);
    toggled.row = 1;
    a.HandleEvent(toggled);
    EXPECT_TRUE(a.state().profileModified);
    EXPECT_NE(view.Title(WindowId::Main).find("*]"), std::string::npos);
    prompter.Answer_(Answer::Cancel);
    a.QuitProcedure();
    EXPECT_EQ(prompter.asked.back().text, "Configuration has been changed. Do you want to save it now?");
    EXPECT_FALSE(a.QuitRequested());

    // Copies get names of their own.
    view.ListSelect(C::TypList, 0);
    a.HandleEvent(ControlEvent_(C::TypList, ControlEvent::RowSelected));
    for (int i = 0; i < 2; ++i) {
        view.ListSelect(C::TypList, 0);
        prompter.Answer_(Answer::Yes);
        a.AddType();
    }
    EXPECT_EQ(view.ListText(C::TypList, 6), "Copy_of_exe");
    EXPECT_EQ(view.ListText(C::TypList, 7), "Copy_of_exe_2");

    // A name typed twice (letter case aside, as readers compare) is refused at Save, nothing written.
    const std::string before = ReadFile(Path());
    view.ListSelect(C::TypList, 7);
    a.HandleEvent(ControlEvent_(C::TypList, ControlEvent::RowSelected));
    view.SetText(C::TypName, "DLL");
    a.HandleEvent(ControlEvent_(C::TypName, ControlEvent::Changed));
    EXPECT_FALSE(a.SaveProfile());
    EXPECT_EQ(prompter.asked.back().text,
              "Couldn't save the configuration: two sample-types are named 'DLL'.\nGive one of them another "
              "name, then save again.");
    EXPECT_EQ(ReadFile(Path()), before);
    view.SetText(C::TypName, "dll2");
    a.HandleEvent(ControlEvent_(C::TypName, ControlEvent::Changed));
    ASSERT_TRUE(a.SaveProfile());
    const std::string saved = ReadFile(Path());
    EXPECT_NE(saved.find("[type-dll]\nactive = 0\n"), std::string::npos);  // the unticked mark is saved
    EXPECT_NE(saved.find("[type-dll2]\n"), std::string::npos);
}
