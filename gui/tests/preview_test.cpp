/*
 * Tests BuildPreview, which shows how an editor's script reads once its tokens are filled. A
 * header names the working directory. Researcher scripts get the worker's own token replacement,
 * and Proband scripts get the sample name. Plain editors are shown unchanged, while empty text and
 * controls that are no editor give no preview.
 */
#include "sandock/gui/preview.h"

#include <gtest/gtest.h>

#include "sandock/exchange.h"

using namespace sandock::gui;

namespace {

// Fixed values, including the date, so the timestamp subfolders and the header are predictable.
PreviewValues Values() {
    PreviewValues v;
    v.sampleSource = "/samples/";
    v.resultsDirectory = "/results";
    v.ftpDirectory = "/srv/ftp/";
    v.sampleName = "shady";
    v.overrideSuffix = "exe";
    v.year = 2026;
    v.month = 3;
    v.day = 7;
    return v;
}

}  // namespace

TEST(Preview, ResearcherTokensIgnoreCaseAndGetTheHeader) {
    // Tokens match in any case. %SAMPLE% becomes the example sample name, %md5% the example hash,
    // %results% and %samplesource% the configured directories. The header names the FTP directory.
    std::string text = "cp %SAMPLE%++x %results%/%Md5%.txt\nls %samplesource%";
    auto out = BuildPreview(ScriptKind::Researcher, text, Values());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out,
              "*** Current working directory = /srv/ftp/ ***\n\n"
              "cp a3cca2b2aa1e3b5b3b5aad99a8529074++00+exe++x /results/a3cca2b2aa1e3b5b3b5aad99a8529074.txt\n"
              "ls /samples/");
}

// The preview fills a Researcher line exactly as the worker does when it runs it: same replacer, and an
// example name built by the worker's naming rule.
TEST(Preview, ResearcherLinesMatchWhatTheWorkerRuns) {
    // The example name is built by the worker's own naming rule from the example hash, the worker
    // machine and "exe".
    EXPECT_EQ(kExampleSample,
              sandock::exchange::ResultPrefix(kExampleMd5, sandock::exchange::kWorkerMachine, "exe"));
    const PreviewValues v = Values();
    const sandock::exchange::ScriptTokens worker{std::string(kExampleMd5), std::string(kExampleSample),
                                                 v.sampleSource, v.resultsDirectory};
    // The lines include tokens that touch or overlap and a stray percent sign, where a separate
    // replacer could most easily differ from the worker's.
    for (const char* line :
         {"tcpdump -r %SAMPLE%++windump.pcap > %results%/%md5%.txt # %SampleSource%",
          "%sample%source% %samplesource%%sample% %MD5%%md5%", "cp %RESULTS% %Results%", "100% plain %"}) {
        EXPECT_EQ(*BuildPreview(ScriptKind::Researcher, line, v),
                  "*** Current working directory = /srv/ftp/ ***\n\n" +
                      sandock::exchange::ReplaceScriptTokens(line, worker))
            << line;
    }
}

TEST(Preview, TimestampSubfoldersAreAppendedAsComposed) {
    PreviewValues v = Values();
    v.timestampSubfolders = true;
    v.resultsDirectory = "/results/";
    // The results directory already ends in "/" and the subfolder part starts with one, so the
    // double slash stays. Month and day are padded to two digits.
    EXPECT_EQ(*BuildPreview(ScriptKind::Researcher, "%results%", v),
              "*** Current working directory = /srv/ftp/ ***\n\n/results//2026/03/07/");
}

TEST(Preview, ProbandScriptsShowTheSampleNameAndContentOf) {
    // Proband scripts run in "temp-folder", %SAMPLE% becomes the name plus "." and the override
    // suffix, and braces turn it into "content_of_" plus that name.
    EXPECT_EQ(*BuildPreview(ScriptKind::Proband, "type {%SAMPLE%}", Values()),
              "*** Current working directory = temp-folder ***\n\ntype content_of_shady.exe");
    PreviewValues v = Values();
    // Without an override suffix the name has no dot or suffix.
    v.overrideSuffix = "";
    EXPECT_EQ(*BuildPreview(ScriptKind::Proband, "start %sample%", v),
              "*** Current working directory = temp-folder ***\n\nstart shady");
}

TEST(Preview, OtherEditorsUnchangedAndEmptyOrNonEditorsShowNothing) {
    // A Plain editor's text is shown as typed, tokens included.
    EXPECT_EQ(*BuildPreview(ScriptKindOf(ControlId::ProTools), "procmon.exe\n%sample%", Values()),
              "procmon.exe\n%sample%");
    // Empty text gives no preview, and so does a control that is no editor, even when it holds
    // text.
    EXPECT_FALSE(BuildPreview(ScriptKind::Researcher, "", Values()).has_value());
    EXPECT_FALSE(BuildPreview(ScriptKindOf(ControlId::GenFtp), "text", Values()).has_value());
}

TEST(Preview, EditorKindsAndPreviewButtons) {
    EXPECT_EQ(ScriptKindOf(ControlId::ResWhile), ScriptKind::Researcher);
    EXPECT_EQ(ScriptKindOf(ControlId::TypScript), ScriptKind::Proband);
    EXPECT_EQ(ScriptKindOf(ControlId::TypSuffix), ScriptKind::Plain);
    EXPECT_EQ(ScriptKindOf(ControlId::GenSampleName), ScriptKind::NotAnEditor);
    EXPECT_EQ(EditorOfPreviewButton(ControlId::TypScriptPreview), ControlId::TypScript);
    EXPECT_EQ(EditorOfPreviewButton(ControlId::ProAfterPreview), ControlId::ProAfter);
    EXPECT_FALSE(EditorOfPreviewButton(ControlId::CfgCheck).has_value());
}
