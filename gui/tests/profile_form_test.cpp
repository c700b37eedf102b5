// The profile form and the File menu: loading and saving profiles, the save question, the settings
// file, New / Open / Save as / Revert, the choosers of the "General Settings" tab and the tooltips.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_fixtures.h"
#include "sandock/default_profile.h"
#include "sandock/gui/profile_controls.h"
#include "sandock/gui/profile_list.h"
#include "sandock/gui/tooltips.h"
#include "sandock/profile_keys.h"
#include "sandock/profile_store.h"
#include "sandock/text.h"

using namespace sandock;
using namespace sandock::gui;
using namespace sandock::gui::test;
namespace g = sandock::gui;
namespace x = sandock::gui;
using C = ControlId;

// The instance port, the sample queue and the capture interface have no control: values set by hand
// survive saving, in the table's order, and a profile without them gets none.
TEST_F(GuiFixture, SavingKeepsTheKeysWithoutAControl) {
    // The file lists the three keys without a control in the reverse of the key table's order. The
    // expected text after killall2c shows instance_port, samplequeue, capture_interface, so saving
    // orders them by the table rather than keeping the file's order.
    WriteFile(Path(),
              "[general]\ncapture_interface = vnet0\nsamplequeue = sqlite:/var/lib/sandock/queue.db\n"
              "instance_port = 12400\n[cpr]\n[cpp]\n[status]\n");
    GuiApp& a = Start();
    ASSERT_TRUE(a.form().SaveProfile());
    EXPECT_NE(ReadFile(Path()).find("killall2c = 1\ninstance_port = 12400\nsamplequeue = "
                                    "sqlite:/var/lib/sandock/queue.db\ncapture_interface = vnet0\n[cpr]"),
              std::string::npos)
        << ReadFile(Path());
}

// With no file prepared, the saved default is checked in pieces: the whole head up to [cpr], two
// fragments of [cpr] and [cpp], the [type-exe] section whole, and the [status] tail exactly.
TEST_F(GuiFixture, SavingTheDefaultProfileWritesTheGuiLayout) {
    GuiApp& a = Start();
    ASSERT_TRUE(a.form().SaveProfile());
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
    // Only prefixes are pinned here: [cpr] opens with the while-every flag at 0, followed directly
    // by an after command starting with tcpdump.
    EXPECT_NE(saved.find("[cpr]\nexecute.while.every = 0\nexecute.after = tcpdump"), std::string::npos);
    EXPECT_NE(saved.find("execute.after.after_zipping = 0\n[cpp]\ndefine.result = [procmon.pml]\n"),
              std::string::npos);
    // The exe type is compared as one block ending where [type-dll] begins; the doubled
    // backslashes in the C++ literal stand for the single escaped parentheses stored in regex_not.
    EXPECT_NE(
        saved.find(
            "[type-exe]\nactive = 1\ndescription = A standard Windows .exe-file\noverride_suffix = exe\n"
            "regex_equ = for MS Windows\nregex_not = \\(DLL\\)\nfile_tool = \ntimeout_result = 240\n"
            "timeout_sample = 60\ntimeout_sample_plus = 60\nsuffix = \nscript = %sample%\n[type-dll]"),
        std::string::npos);
    // Nine status keys, all empty except quit = 0, which the default profile carries over
    // unchanged.
    const std::string tail =
        "[status]\nlast = \nquit = 0\nsuffix = \ntype = \nprogressmax = \nprogressact = \n"
        "starttime = \nactual = \n";
    // [status] must be the very last section, so the tail is compared against the file's final
    // bytes.
    EXPECT_EQ(saved.substr(saved.size() - tail.size()), tail);
    // Loading and saving again changes nothing.
    ASSERT_TRUE(a.form().LoadProfile());
    ASSERT_TRUE(a.form().SaveProfile());
    EXPECT_EQ(ReadFile(Path()), saved);
}

TEST_F(GuiFixture, EncodingEditorsAndDefaultsOnLoadAndSave) {
    // The file mixes several quirks: a key in capitals with an {equ} escape, a repeated
    // execute.before with an empty middle entry, and an unescaped '=' both in [cpp] and in a
    // type's script. It leaves out timeout_stopvm, the commands and samplesource_autoreset, so
    // their defaults must appear.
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
    // samplesource_autoreset is absent from the file, so the box takes its default, unchecked,
    // which is saved back as 0 below.
    EXPECT_FALSE(view.Checked(C::MainAutoReset));
    ASSERT_TRUE(a.form().SaveProfile());
    const std::string saved = ReadFile(Path());
    // The blank line is no command; the line after it is kept (the editor shows it).
    EXPECT_NE(saved.find("execute.before = first\nexecute.before = lost\nexecute.while.every = 0\n"
                         "execute.after = a{equ}b\n"),
              std::string::npos);
    // The [cpp] value x=1 was read as plain text but is written with its '=' escaped as {equ}; the
    // type script in the next check keeps its '=' unescaped.
    EXPECT_NE(saved.find("[cpp]\nexecute.before = x{equ}1\n"), std::string::npos);
    EXPECT_NE(saved.find("suffix = exe\nscript = set a=b\n"), std::string::npos);  // types not encoded
    EXPECT_NE(saved.find("timeout_stopvm = 60\n"), std::string::npos);
    EXPECT_NE(saved.find("samplesource_autoreset = 0\n"), std::string::npos);
}

TEST_F(GuiFixture, DirectoryKeysAreSavedWithTheirFinalSlash) {
    WriteFile(Path(), "[general]\nsamplename = s\n[status]\nquit = 0\n");
    GuiApp& a = Start();
    // Each case types both directory fields and saves. A missing final slash is appended, one
    // already present is not doubled, and an empty field stays empty.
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
        ASSERT_TRUE(a.form().SaveProfile());
        const std::string saved = ReadFile(Path());
        // The line feeds on both sides make this a whole-line match, so a value without the
        // expected final slash would fail.
        EXPECT_NE(saved.find("\nftp_path = " + c.savedFtp + "\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("\nresults_directory = " + c.savedResults + "\n"), std::string::npos) << saved;
    }
}

TEST_F(GuiFixture, SaveCarriesStatusOverAndMovesItLast) {
    // [status] sits before [type-x] in the file and holds weird, a key no table knows. Saving must
    // move the section last and keep all three of its keys in their order.
    WriteFile(Path(),
              "[general]\n[status]\nlast = /s/one\nprogressact = 3\nweird = kept\n[type-x]\nactive = 1\n");
    GuiApp& a = Start();
    ASSERT_TRUE(a.form().SaveProfile());
    const std::string saved = ReadFile(Path());
    // The type section gains each type key it lacked, text keys empty and the three timeouts 0. It
    // gets no suffix or script lines, because the file gave none.
    EXPECT_EQ(
        saved.substr(saved.find("[type-x]")),
        "[type-x]\nactive = 1\ndescription = \noverride_suffix = \nregex_equ = \nregex_not = \nfile_tool = \n"
        "timeout_result = 0\ntimeout_sample = 0\ntimeout_sample_plus = 0\n[status]\nlast = /s/one\n"
        "progressact = 3\nweird = kept\n");
    // No temporary files are left beside the profile.
    EXPECT_EQ(BuildProfileList(Dir()), "default|");
}

TEST_F(GuiFixture, RevertCommandUpgradeForVirtualBox3WithoutMarkingModified) {
    // With the fixture's generation set to 3, the default revert command (discardcurrent -state)
    // is shown as restorecurrent. The file on disk already holds the new command, yet the form is
    // not marked modified.
    generation = 3;
    GuiApp& a = Start();
    EXPECT_EQ(view.Text(C::GenRevertCmd), "VBoxManage snapshot %vmid% restorecurrent");
    EXPECT_FALSE(a.state().profileModified);
    Profile p;
    ASSERT_TRUE(p.Open(Path()));
    p.SelectGroup("general");
    EXPECT_EQ(p.ReadText("command_revertvm", ""), "VBoxManage snapshot %vmid% restorecurrent");
}

TEST_F(GuiFixture, SavePromptAnswers) {
    GuiApp& a = Start();
    EXPECT_TRUE(a.form().SavePrompt());  // not modified: no question
    EXPECT_TRUE(prompter.asked.empty());
    a.state().profileModified = true;
    // Cancel makes SavePrompt return false so the caller stops. No returns true and leaves the
    // modified flag set. Yes saves the windows as they are, including the vmid typed just before,
    // and clears the flag.
    prompter.Answer_(Answer::Cancel);
    EXPECT_FALSE(a.form().SavePrompt());
    prompter.Answer_(Answer::No);
    EXPECT_TRUE(a.form().SavePrompt());
    EXPECT_TRUE(a.state().profileModified);
    view.SetText(C::GenVmInstance, "vm7");
    prompter.Answer_(Answer::Yes);
    EXPECT_TRUE(a.form().SavePrompt());
    EXPECT_FALSE(a.state().profileModified);
    EXPECT_NE(ReadFile(Path()).find("vmid = vm7\n"), std::string::npos);
    // The first recorded question comes from the Cancel round, because the unmodified call asked
    // nothing.
    EXPECT_EQ(prompter.asked[0].text, "Configuration has been changed. Do you want to save it now?");
}

// A profile with empty sections shows the key table's GUI defaults and is saved back with them, the
// [general] and [cpr] keys in the table's order.
TEST_F(GuiFixture, EmptySectionsShowAndSaveTheTablesGuiDefaultsInTableOrder) {
    // All four sections are present but empty, so every shown value must come from the key table's
    // GUI defaults.
    WriteFile(Path(), "[general]\n[cpr]\n[cpp]\n[status]\n");
    GuiApp& a = Start();
    ASSERT_TRUE(a.form().SaveProfile());
    Profile saved;
    saved.OpenText(ReadFile(Path()));
    for (std::string_view section : {keys::kGeneralSection, keys::kCprSection}) {
        SCOPED_TRACE(section);
        std::vector<std::pair<std::string, std::string>> expected, got;
        // The expected list is built from the key table itself: in table order, each key of the
        // section that the GUI reads, that is not repeated and that has a control, paired with its
        // GUI default.
        for (const KeyDecl& k : ProfileKeys())
            // Keys without a control (instance port, sample queue) are written only when the file has them.
            if (k.section == section && !k.repeated && (k.readers & kGuiReads) && FindProfileControl(k))
                expected.emplace_back(k.key, k.guiDefault);
        ASSERT_TRUE(saved.SelectGroup(section));
        // The saved keys are collected in file order, so the comparison checks order and values
        // together.
        for (const ProfileKey& k : saved.Keys()) got.emplace_back(k.name, k.value);
        EXPECT_EQ(got, expected);
    }
}

// A profile another program replaced (a worker's restore, a hand edit) is shown anew at the next refresh,
// unless the windows hold edits of their own.
TEST_F(GuiFixture, ConfigurationChangedOnDiskIsShownUnlessEdited) {
    GuiApp& a = Start();
    const std::string original = ReadFile(Path());
    // Only samplename changes on disk. With nothing edited, the next StatusRefresh reloads the
    // form, and the modified flag stays clear.
    WriteFile(Path(), ReplaceAll(original, "samplename = shady", "samplename = fromdisk"));
    a.runControl().StatusRefresh();
    EXPECT_EQ(view.Text(C::GenSampleName), "fromdisk");
    EXPECT_FALSE(a.state().profileModified);
    // A status write of the worker is no configuration change: the edits stay.
    view.SetText(C::MainDescription, "mine");
    // The Changed event marks the form modified, and that is what later keeps the on-disk change
    // out of the windows.
    a.HandleEvent(ControlEvent_(C::MainDescription, ControlEvent::Changed));
    ASSERT_TRUE(WriteStatus(Path(), {.progressact = 3}));
    // A configuration change on disk comes on top of the status write. Because the form holds an
    // edit, samplename still shows fromdisk after the refresh, and the title keeps its '*]' mark.
    WriteFile(Path(), ReplaceAll(ReadFile(Path()), "samplename = fromdisk", "samplename = again"));
    a.runControl().StatusRefresh();
    EXPECT_EQ(view.Text(C::MainDescription), "mine");
    EXPECT_EQ(view.Text(C::GenSampleName), "fromdisk");
    EXPECT_NE(view.Title(WindowId::Main).find("*]"), std::string::npos);
}

// The temporary file and the rename only need the directory: a write-protected profile is refused all the
// same, with the message of an unwritable directory, and stays as it was.
TEST_F(GuiFixture, WriteProtectedProfileIsNeverReplaced) {
    GuiApp& a = Start();
    const std::string before = ReadFile(Path());
    // Only the file loses its write bits; the directory stays writable.
    ASSERT_EQ(chmod(Path().c_str(), 0444), 0);
    view.SetText(C::MainDescription, "edited");
    a.HandleEvent(ControlEvent_(C::MainDescription, ControlEvent::Changed));
    prompter.Answer_(Answer::Yes);  // RESET
    // The reset's status write fails. That yields three questions: the reset question, the reset
    // failure and, after the save below, the save failure.
    a.runControl().ResetRequest();
    EXPECT_FALSE(a.form().SaveProfile());
    EXPECT_EQ(ReadFile(Path()), before);
    ASSERT_EQ(prompter.asked.size(), 3u);
    EXPECT_EQ(prompter.asked[1].text, "Couldn't reset the analysis: writing the status of '" + Path() +
                                          "' failed (the file '" + Path() + "' is write-protected)!");
    EXPECT_EQ(prompter.asked[2].text, "Couldn't write the configuration file '" + Path() + "'!\n(the file '" +
                                          Path() + "' is write-protected)");
    // A refused save keeps the edits pending.
    EXPECT_TRUE(a.state().profileModified);
    // The write bits are restored so the file is writable again when the test ends.
    ASSERT_EQ(chmod(Path().c_str(), 0644), 0);
}

TEST_F(GuiFixture, SaveAsWithTheProposedName) {
    GuiApp& a = Start();
    // The queued reply accepts the name that Save as proposes. The new profile gets ".pref"
    // appended, becomes current, and is named in the window title and in sandock.dat.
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

    // A name containing '/' is refused with a message. Ok answers that message, and the current
    // profile stays the one from the first step.
    prompter.Text("bad/name");
    prompter.Answer_(Answer::Ok);
    a.form().MenuSaveAs();
    EXPECT_EQ(prompter.asked.back().text, "Filename includes characters not supported by the filesystem!");
    EXPECT_EQ(a.state().currentProfile, "Copy of default.pref");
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
    // Every question is scanned for one starting with the write failure, so the test does not
    // depend on the order of the questions.
    bool told = false;
    for (const gui::test::Asked& q : prompter.asked)
        told |= q.text.find("Couldn't write the configuration file") == 0;
    EXPECT_TRUE(told);
    // The settings still name the old profile.
    EXPECT_EQ(ReadFile(Dir() + "sandock.dat").find("taken"), std::string::npos);
}

TEST_F(GuiFixture, NewEmptyConfigurationGetsGuiDefaults) {
    GuiApp& a = Start();
    // Two replies are queued: the method picked from the list, then the new name, which becomes
    // t.pref.
    prompter.Text("Create new empty configuration");
    prompter.Text("t");
    a.HandleEvent(MenuEvent(MenuId::New));
    EXPECT_EQ(a.state().currentProfile, "t.pref");
    const std::string saved = ReadFile(Path("t.pref"));
    // samplename abcd differs from the default profile's shady: an empty configuration takes the
    // GUI defaults, not the default profile.
    EXPECT_NE(saved.find("samplename = abcd\n"), std::string::npos);
    EXPECT_NE(saved.find("timeout_stopvm = 60\n"), std::string::npos);
    EXPECT_NE(saved.find("command_revertvm = VBoxManage snapshot %vmid% discardcurrent -state\n"),
              std::string::npos);
    // [cpr] holds only its two non-repeated flags and no commands, [cpp] is empty, and no type
    // section exists.
    EXPECT_NE(
        saved.find("[cpr]\nexecute.while.every = 0\nexecute.after.after_zipping = 0\n[cpp]\n[status]\n"),
        std::string::npos);
    EXPECT_EQ(saved.find("[type-"), std::string::npos);
    EXPECT_EQ(saved.substr(saved.size() - 9), "[status]\n");
    EXPECT_EQ(view.ListCount(C::TypList), 0);
    // No question was asked beyond the scripted ones.
    EXPECT_EQ(prompter.unexpected, 0);
}

TEST_F(GuiFixture, NewConfigurationMethodsAndOverwrite) {
    GuiApp& a = Start();
    // A status is written into the current profile first, so the copy can be checked for it.
    StatusUpdate u;
    u.last = "/s/3";
    u.progressact = 3;
    ASSERT_TRUE(WriteStatus(Path(), u));

    // Copy of the loaded profile carries its [status].
    prompter.Text("Copy from actual loaded configuration");
    prompter.Text("copy");
    a.form().MenuNew();
    EXPECT_EQ(a.state().currentProfile, "copy.pref");
    EXPECT_NE(ReadFile(Path("copy.pref")).find("last = /s/3\n"), std::string::npos);

    // Overwrite refused: the existing file stays byte for byte.
    const std::string before = ReadFile(Path());
    // The name default already exists. The No answer refuses the overwrite, and the current
    // profile stays copy.pref.
    prompter.Text("Copy from original default-configuration");
    prompter.Text("default");
    prompter.Answer_(Answer::No);
    a.form().MenuNew();
    EXPECT_EQ(prompter.asked.back().text, "This file already exists. Overwrite?");
    EXPECT_EQ(ReadFile(Path()), before);
    EXPECT_EQ(a.state().currentProfile, "copy.pref");

    // By selection: the list leaves out lock directories.
    mkdir((Dir() + "lockfilemod_x.pref").c_str(), 0755);
    prompter.Text("Copy from existing configuration by selection ...");
    // The reply is the list row exactly as offered. The name question comes last, so the list is
    // the question just before it.
    prompter.Text("default|");
    prompter.Text("sel");
    a.form().MenuNew();
    const Asked& list = prompter.asked[prompter.asked.size() - 2];
    EXPECT_EQ(list.text, "Select a configuration-file to copy:");
    EXPECT_EQ(list.extra.find("lockfilemod_"), std::string::npos);
    EXPECT_EQ(a.state().currentProfile, "sel.pref");
    // The copy chosen by selection carries the default's pdf type section.
    EXPECT_NE(ReadFile(Path("sel.pref")).find("[type-pdf]"), std::string::npos);

    // Built-in default: written byte for byte, then saved in the GUI layout.
    prompter.Text("Copy from original default-configuration");
    prompter.Text("orig");
    a.form().MenuNew();
    // build = 78 comes from the built-in default text.
    EXPECT_NE(ReadFile(Path("orig.pref")).find("build = 78\n"), std::string::npos);

    // Cancelled method list: nothing happens.
    prompter.Text("");
    a.form().MenuNew();
    EXPECT_EQ(a.state().currentProfile, "orig.pref");
    EXPECT_EQ(prompter.unexpected, 0);
}

TEST_F(GuiFixture, OpenSwitchesProfileAndReloadsTheLog) {
    GuiApp& a = Start();
    // Each list row pairs a profile's name with its rundescription, here other|second. The
    // profile's log lies beside it under the profile name plus ".log".
    WriteFile(Path("other.pref"), "[general]\nsamplename = other\nrundescription = second\n[status]\n");
    WriteFile(Path("other.pref") + ".log", "2026/01/01 - 00:00:00 | from other\n");
    prompter.Text("other|second");
    a.HandleEvent(MenuEvent(MenuId::Open));
    EXPECT_NE(prompter.asked[0].extra.find("other|second"), std::string::npos);
    EXPECT_EQ(a.state().currentProfile, "other.pref");
    EXPECT_EQ(view.Text(C::GenSampleName), "other");
    // The log view is replaced by the other profile's single line.
    EXPECT_EQ(view.ListCount(C::MainLog), 1);
    EXPECT_EQ(view.ListText(C::MainLog, 0), "2026/01/01 - 00:00:00 | from other");
}

TEST_F(GuiFixture, RevertAsksAndReloads) {
    GuiApp& a = Start();
    // The field changes without a Changed event. Revert answered No keeps the text; Yes reloads
    // the saved profile, whose ftp_path is empty.
    view.SetText(C::GenFtp, "/changed/");
    prompter.Answer_(Answer::No);
    a.form().MenuRevert();
    EXPECT_EQ(view.Text(C::GenFtp), "/changed/");
    prompter.Answer_(Answer::Yes);
    a.form().MenuRevert();
    EXPECT_EQ(view.Text(C::GenFtp), "");
    EXPECT_EQ(prompter.asked.back().text, "Do you really want to discard all changes since the last save?");
}

TEST_F(GuiFixture, SettingsFileNamesTheProfileAndTheTooltipFlag) {
    // show_tooltips = 0 makes the menu offer to enable them. Toggling rewrites sandock.dat whole,
    // with both keys.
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
    ASSERT_TRUE(a.form().ReadSettings());
    EXPECT_EQ(a.state().currentProfile, "default.pref");
}

TEST_F(GuiFixture, ChoosersMarkTheProfileChangedSoQuitAsksToSave) {
    // Each case names a chooser button, the replies queued for it, the field it fills, and the
    // value expected there.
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
        // A fresh view, prompter and app for each case, so title marks and recorded questions
        // start empty.
        MemoryView v;
        gui::test::ScriptedPrompter p;
        GuiApp a(v, p, services);
        a.Startup();
        // Before the click the title has no '*]' mark, so any mark seen afterwards comes from the
        // chooser.
        ASSERT_EQ(v.Title(WindowId::Main).find("*]"), std::string::npos);
        for (const std::string& r : c.replies) p.Text(r);
        a.HandleEvent(ControlEvent_(c.button, ControlEvent::Clicked));
        EXPECT_EQ(v.Text(c.field), c.value);
        EXPECT_NE(v.Title(WindowId::Main).find("*]"), std::string::npos) << Def(c.field).name;
        // Quit asks to save; "Yes" writes the chosen value.
        p.Answer_(Answer::Yes);
        // Quit with Yes saves, the profile then contains the chosen value, and the quit goes
        // ahead.
        a.HandleEvent(MenuEvent(MenuId::Quit));
        ASSERT_FALSE(p.asked.empty());
        EXPECT_EQ(p.asked.back().text, "Configuration has been changed. Do you want to save it now?");
        EXPECT_NE(sandock::test::ReadFile(a.ProfilePath()).find(c.value), std::string::npos)
            << Def(c.field).name;
        EXPECT_TRUE(a.QuitRequested());
    }
}

TEST_F(ConfigWindowTest, TooltipsOffAndOnAgain) {
    EXPECT_EQ(view_.MenuText(g::MenuId::Tooltips), "Disable tooltips");
    EXPECT_EQ(view_.Tooltip(C::MainConfig), "Click here to open the configuration window of Sandock.");
    // With the flag off, the menu offers Enable and every listed control's tooltip is emptied.
    // With it back on, each gets its text from the tooltip table again.
    app_->state().showTooltips = 0;
    app_->form().ApplyTooltips();
    EXPECT_EQ(view_.MenuText(g::MenuId::Tooltips), "Enable tooltips");
    for (const x::Tooltip& t : x::Tooltips()) EXPECT_EQ(view_.Tooltip(t.control), "");
    app_->state().showTooltips = 1;
    app_->form().ApplyTooltips();
    for (const x::Tooltip& t : x::Tooltips()) EXPECT_EQ(view_.Tooltip(t.control), t.text);
}
