// The script previews: the preview buttons and F1 in an editor.
#include <gtest/gtest.h>

#include "app_fixtures.h"

using namespace sandock;
using namespace sandock::gui;
using namespace sandock::gui::test;
namespace g = sandock::gui;
using C = ControlId;

// The prompter records each message box as title|text. A preview shows the script with its tokens
// replaced, headed by the working directory: the FTP path for a researcher script, the temp folder
// for a sample-type script.
TEST_F(ConfigWindowTest, PreviewButtonsAndF1) {
    view_.SetText(C::GenFtp, "/srv/ftp/");
    view_.SetText(C::ResBefore, "echo %MD5%");
    Click(C::ResBeforePreview);
    EXPECT_EQ(prompter_.asked.back(),
              "Script-Preview|*** Current working directory = /srv/ftp/ ***\n\necho "
              "a3cca2b2aa1e3b5b3b5aad99a8529074");

    view_.SetText(C::GenSampleName, "shady");
    view_.SetText(C::TypOverride, "exe");
    // The sample token becomes the sample name plus the override suffix, and a braced token is
    // shown as content_of_ followed by that name.
    view_.SetText(C::ProAfter, "type {%sample%}");
    view_.focused = C::ProAfter;
    // F1 arrives as a Shortcut event and previews the focused editor, so focus is set first.
    app_->HandleEvent(g::Event{g::EventKind::Shortcut, g::WindowId::Config});
    EXPECT_EQ(prompter_.asked.back(),
              "Script-Preview|*** Current working directory = temp-folder ***\n\ntype content_of_shady.exe");

    size_t boxes = prompter_.asked.size();
    view_.focused = C::GenFtp;  // a one-line field: nothing
    app_->HandleEvent(g::Event{g::EventKind::Shortcut, g::WindowId::Config});
    view_.focused = C::ProTools;
    view_.SetText(C::ProTools, "");  // an empty editor: nothing
    app_->HandleEvent(g::Event{g::EventKind::Shortcut, g::WindowId::Config});
    // Neither of the last two shortcuts may add a box.
    EXPECT_EQ(prompter_.asked.size(), boxes);
}
