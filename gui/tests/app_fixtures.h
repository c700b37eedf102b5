// The fixtures the window controllers' tests share: the whole GuiApp on a MemoryView in a temporary
// home, with scripted answers and services the test sets.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "sandock/gui/app.h"
#include "sandock/gui/memory_view.h"
#include "sandock/gui/vbox.h"
#include "sandock/profile.h"
#include "test_support.h"

namespace sandock::gui::test {

// The program with the test's own services: a worker that runs when workerRunning says so, an online
// check answering online, a worker start that records its arguments.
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

// Answers questions from queues (OK when none is left) and records each box as "title|text", the list
// requesters' arguments and the file chooser's title.
class QueuedPrompter : public Prompter {
  public:
    std::deque<Answer> answers;
    std::deque<std::string> listResults, fileResults;
    std::vector<std::string> asked;  // title + "|" + text of every box
    std::vector<std::string> listItems;

    Answer Ask(const std::string& title, const std::string& text, Buttons) override {
        asked.push_back(title + "|" + text);
        if (answers.empty()) return Answer::Ok;
        Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    std::string Input(const std::string&, const std::string&, const std::string&) override { return ""; }
    std::string List(const std::string& title, const std::string& prompt, const std::string& columns,
                     const std::string& widths, const std::string& items, WindowId) override {
        listItems.push_back(title + "|" + prompt + "|" + columns + "|" + widths + "|" + items);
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

// The program with the real VirtualBox client detection, on a PATH where only the test's fake
// VBoxManage (WriteFake) can be found.
class ConfigWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        homeEnv_.emplace("HOME", home_);
        // No VBoxManage unless a test puts a fake one first in PATH.
        pathEnv_.emplace("PATH", home_ + "/bin:/usr/bin:/bin");
        std::filesystem::create_directories(home_ + "/bin");

        Services services;
        services.isWorkerRunning = [](const std::string&, const std::string&) { return false; };
        services.onlineCheck = [] { return false; };
        services.startWorker = [](const std::vector<std::string>&) { return false; };
        // Detected at every call, so a fake client written after the start-up is found.
        services.virtualBoxGeneration = [] { return DetectVirtualBoxGeneration(); };
        services.listVirtualMachines = [] { return ListVirtualMachines(); };
        app_ = std::make_unique<GuiApp>(view_, prompter_, services);
        BeforeStartup();
        app_->Startup();
    }
    virtual void BeforeStartup() {}
    void TearDown() override {
        app_.reset();
        pathEnv_.reset();
        homeEnv_.reset();
    }

    void Send(ControlId control, ControlEvent sub, int row = -1) {
        Event e;
        e.kind = EventKind::Control;
        e.window = WindowId::Config;
        e.control = control;
        e.sub = sub;
        e.row = row;
        app_->HandleEvent(e);
    }
    void Click(ControlId control) { Send(control, ControlEvent::Clicked); }
    void Type(ControlId control, const std::string& text) {
        view_.SetText(control, text);
        Send(control, ControlEvent::Changed);
    }
    void SelectRow(int row) {
        view_.ListSelect(ControlId::TypList, row);
        Send(ControlId::TypList, ControlEvent::RowSelected);
    }
    int RowOf(const std::string& name) {
        for (int i = 0; i < view_.ListCount(ControlId::TypList); ++i)
            if (view_.ListText(ControlId::TypList, i) == name) return i;
        return -1;
    }
    std::string Profile() { return ReadFile(home_ + "/.sandock/default.pref"); }
    void WriteFake(const std::string& script) {
        std::string path = home_ + "/bin/VBoxManage";
        std::ofstream(path) << "#!/bin/sh\n" << script;
        chmod(path.c_str(), 0755);
    }

    sandock::test::TempDir tmp_{"sandock-gui-config"};
    const std::string home_ = tmp_.fsPath().string();
    std::optional<sandock::test::ScopedEnv> homeEnv_, pathEnv_;
    MemoryView view_;
    QueuedPrompter prompter_;
    std::unique_ptr<GuiApp> app_;
};

// The configuration window was never shown: its controls are not placed yet.
class ConfigWindowUnplacedTest : public ConfigWindowTest {
  protected:
    void BeforeStartup() override {
        for (const auto& s : Layout())
            if (s.window == WindowId::Config) view_.ctl(s.id).rect.x = -1;
    }
};

}  // namespace sandock::gui::test
