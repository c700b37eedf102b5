// Test doubles of the GUI's seams: a prompter that answers from a script and records every question,
// a private HOME, and small file helpers.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "sandock/gui/app.h"
#include "sandock/gui/memory_view.h"
#include "test_support.h"

namespace sandock::gui::test {

struct Asked {
    std::string kind;  // "ask", "input", "list", "file", "folder"
    std::string title;
    std::string text;
    std::string extra;  // input default, list items, chooser start
};

class ScriptedPrompter : public Prompter {
  public:
    struct Reply {
        Answer answer = Answer::Cancel;
        std::string text;
    };
    void Answer_(Answer a) { replies.push_back({a, ""}); }
    void Text(const std::string& t) { replies.push_back({Answer::Ok, t}); }

    Answer Ask(const std::string& title, const std::string& text, Buttons) override {
        asked.push_back({"ask", title, text, ""});
        return Next().answer;
    }
    std::string Input(const std::string& title, const std::string& message,
                      const std::string& initial) override {
        asked.push_back({"input", title, message, initial});
        return Next().text;
    }
    std::string List(const std::string& title, const std::string& prompt, const std::string& columns,
                     const std::string& widths, const std::string& items, WindowId) override {
        asked.push_back({"list", title, prompt, columns + "/" + widths + "/" + items});
        return Next().text;
    }
    std::string ChooseFile(const std::string& title, const std::string& start) override {
        asked.push_back({"file", title, "", start});
        return Next().text;
    }
    std::string ChooseFolder(const std::string& title, const std::string& start) override {
        asked.push_back({"folder", title, "", start});
        return Next().text;
    }

    std::deque<Reply> replies;
    std::vector<Asked> asked;
    int unexpected = 0;

  private:
    Reply Next() {
        if (replies.empty()) {
            ++unexpected;
            return {};
        }
        Reply r = replies.front();
        replies.pop_front();
        return r;
    }
};

// A private HOME for the test's lifetime (profiles go to HOME/.sandock/).
class TempHome {
  public:
    TempHome();
    const std::string& path() const { return dir_.path(); }
    std::string profileDir() const { return dir_.path() + ".sandock/"; }

  private:
    sandock::test::TempDir dir_{"sandock-gui-test"};
    sandock::test::ScopedEnv home_{"HOME", dir_.path()};
};

using sandock::test::FileExists;
using sandock::test::ReadFile;
using sandock::test::WriteFile;
std::vector<std::string> LogMessages(const std::string& profilePath);  // the text after " | "

}  // namespace sandock::gui::test
