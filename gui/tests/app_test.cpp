// GuiApp, the owner of the windows: start-up, change detection, quitting, the profile directory
// at start-up, the resizing and the About picture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "app_fixtures.h"
#include "sandock/default_profile.h"
#include "sandock/text.h"

using namespace sandock;
using namespace sandock::gui;
using namespace sandock::gui::test;
namespace g = sandock::gui;
namespace x = sandock::gui;
using C = ControlId;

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

TEST_F(GuiFixture, UnusableProfileDirectoryIsToldAtOnceAndNothingWaits) {
    // A file where the profile directory should be: no lock and no file can be created inside.
    ASSERT_EQ(rmdir(Dir().c_str()) == 0 || !FileExists(Dir()), true);
    WriteFile(home.path() + ".sandock", "not a directory");
    const auto begin = std::chrono::steady_clock::now();
    GuiApp& a = Start();
    a.HandleEvent(ControlEvent_(C::MainStop, ControlEvent::Clicked));
    a.runControl().StatusRefresh();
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
    EXPECT_FALSE(a.form().SaveProfile());
    a.runControl().StatusRefresh();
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

TEST_F(ConfigWindowUnplacedTest, ResizingFollowsTheWindowsAndFreezesTheConfigurationWindowUntilPlaced) {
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
    app_->HandleEvent(resized);
    EXPECT_EQ(view_.Geometry(C::MainConfig).x, 820);
    EXPECT_EQ(view_.Geometry(C::MainSourceChooser).x, 780);
    EXPECT_EQ(view_.Geometry(C::MainSource).w, 610);
    EXPECT_EQ(view_.Geometry(C::MainStart).x, 20);

    view_.win(g::WindowId::Main).size = {790, 320};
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
    app_->HandleEvent(resized);
    EXPECT_EQ(view_.Geometry(C::ResBefore).h, 150);
    EXPECT_EQ(view_.Geometry(C::ResWhile).y, 178 + 30);
    EXPECT_EQ(view_.Geometry(C::ResAfter).y, 328 + 60);
    EXPECT_EQ(view_.Geometry(C::CfgCheck).y, 500 + 90);
}

TEST_F(ConfigWindowTest, AboutGoesToThePictureWindow) {
    g::Event about{g::EventKind::Menu, g::WindowId::Main};
    about.menu = g::MenuId::About;
    app_->HandleEvent(about);
    EXPECT_EQ(view_.pictures, (std::vector<g::PictureMode>{g::PictureMode::About}));
}
