// The worker reads every profile key through the key table: a missing key gives the table's worker
// default, so the worker and the table cannot disagree.
#include "sandock/worker/pass_settings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sandock/default_profile.h"
#include "sandock/exchange.h"
#include "sandock/profile_keys.h"

namespace sandock::worker {
namespace {

// Turns the table's worker default text into a number through ParseProfileNumber, so each
// expectation follows the table rather than a value repeated in the test.
int64_t Default(const KeyDecl& key) {
    return ParseProfileNumber(key.workerDefault);
}
std::string Text(const KeyDecl& key) {
    return std::string(key.workerDefault);
}

TEST(PassSettings, EmptyProfileGivesTheTablesWorkerDefaults) {
    // Both texts must give the defaults: a section that is present but empty counts the same as a
    // missing one.
    for (const char* text : {"", "[general]\n[status]\n[cpr]\n[cpp]\n"}) {
        SCOPED_TRACE(text);
        Profile p;
        p.OpenText(text);
        const PassSettings s = ReadPassSettings(p);
        // Text keys compare with the table's default text as it stands.
        EXPECT_EQ(s.last, Text(keys::kStatusLast));
        EXPECT_EQ(s.progressact, Default(keys::kStatusProgressAct));
        EXPECT_EQ(s.starttime, Default(keys::kStatusStartTime));
        EXPECT_EQ(s.samplesource, Text(keys::kSampleSource));
        // Flags compare as "default != 0", so any nonzero default text counts as set.
        EXPECT_EQ(s.persistence, Default(keys::kSampleSourcePersistence) != 0);
        EXPECT_EQ(s.override, Default(keys::kSampleSourceOverride) != 0);
        EXPECT_EQ(s.autoreset, Default(keys::kSampleSourceAutoreset) != 0);
        EXPECT_EQ(s.samplename, Text(keys::kSampleName));
        EXPECT_EQ(s.ftpPath, Text(keys::kFtpPath));
        EXPECT_EQ(s.resultsDirectory, Text(keys::kResultsDirectory));
        EXPECT_EQ(s.timestampSubfolders, Default(keys::kUseTimestampSubfolders) != 0);
        EXPECT_EQ(s.rundescription, Text(keys::kRunDescription));
        EXPECT_EQ(s.vmid, Text(keys::kVmId));
        EXPECT_EQ(s.timeoutStart, Default(keys::kTimeoutStartVm));
        EXPECT_EQ(s.timeoutStop, Default(keys::kTimeoutStopVm));
        EXPECT_EQ(s.timeoutRevert, Default(keys::kTimeoutRevertVm));
        EXPECT_EQ(s.start.line, Text(keys::kCommandStartVm));
        EXPECT_EQ(s.stop.line, Text(keys::kCommandStopVm));
        EXPECT_EQ(s.revert.line, Text(keys::kCommandRevertVm));
        // The six kill settings form two phase rows with the keys a, b and c each, checked cell by
        // cell in the order of the killall array.
        const KeyDecl* kills[2][3] = {{&keys::kKillAll1a, &keys::kKillAll1b, &keys::kKillAll1c},
                                      {&keys::kKillAll2a, &keys::kKillAll2b, &keys::kKillAll2c}};
        for (int phase = 0; phase < 2; ++phase)
            for (int i = 0; i < 3; ++i) EXPECT_EQ(s.killall[phase][i], Default(*kills[phase][i]));
        EXPECT_EQ(s.scripts.whileEvery, Default(keys::kCprWhileEvery));
        EXPECT_EQ(s.scripts.afterZipping, Default(keys::kCprAfterZipping) != 0);
        // Neither text defines a result, so the bracketed list stays empty.
        EXPECT_TRUE(s.bracketedResults.empty());
    }
}

// Every key the table says the worker reads changes what the worker holds when it is set.
TEST(PassSettings, EveryKeyReadByTheWorkerIsRead) {
    Profile empty;
    empty.OpenText("");
    // The baseline is what an empty profile gives; each key is then set alone and compared with
    // it.
    const PassSettings before = ReadPassSettings(empty);
    for (const KeyDecl& key : ProfileKeys()) {
        // Sample types are read by LoadSampleTypes, quit by ReadStatus: each has its own tests.
        if (!(key.readers & kWorkerReads) || key.section == keys::kTypeSection || key == keys::kStatusQuit)
            continue;
        SCOPED_TRACE(std::string(key.section) + " " + std::string(key.key));
        // The value must differ from the worker default. A flag gets the opposite of its default,
        // an integer gets 7, a cpp key gets a bracketed value because unbracketed define.result
        // lines are dropped (see ZipList below), and any other text key gets "x y", which holds a
        // space.
        const std::string value = key.type == KeyType::Flag          ? (key.workerDefault == "1" ? "0" : "1")
                                  : key.type == KeyType::Integer     ? "7"
                                  : key.section == keys::kCppSection ? "[x]"
                                                                     : "x y";
        Profile p;
        // Each profile holds only this one key under its own section header.
        p.OpenText("[" + std::string(key.section) + "]\n" + std::string(key.key) + " = " + value + "\n");
        const PassSettings s = ReadPassSettings(p);
        // Any field that differs from the baseline counts, and killall is compared as six
        // contiguous values from [0][0]. A key that feeds only a field missing from this chain
        // would fail the test, so each new PassSettings field needs a term here.
        const bool changed =
            s.last != before.last || s.progressact != before.progressact || s.starttime != before.starttime ||
            s.samplesource != before.samplesource || s.persistence != before.persistence ||
            s.override != before.override || s.autoreset != before.autoreset ||
            s.samplename != before.samplename || s.ftpPath != before.ftpPath ||
            s.resultsDirectory != before.resultsDirectory ||
            s.timestampSubfolders != before.timestampSubfolders ||
            s.rundescription != before.rundescription || s.vmid != before.vmid ||
            s.captureInterface != before.captureInterface || s.timeoutStart != before.timeoutStart ||
            s.timeoutStop != before.timeoutStop || s.timeoutRevert != before.timeoutRevert ||
            s.start.line != before.start.line || s.stop.line != before.stop.line ||
            s.revert.line != before.revert.line ||
            std::equal(&s.killall[0][0], &s.killall[0][0] + 6, &before.killall[0][0]) == false ||
            s.scripts.before != before.scripts.before || s.scripts.during != before.scripts.during ||
            s.scripts.after != before.scripts.after || s.scripts.whileEvery != before.scripts.whileEvery ||
            s.scripts.afterZipping != before.scripts.afterZipping ||
            s.bracketedResults != before.bracketedResults || s.instancePort != before.instancePort ||
            s.sampleQueue != before.sampleQueue;
        EXPECT_TRUE(changed);
    }
}

TEST(Scripts, LinesInOrderDecodedAndCaseInsensitiveKeys) {
    Profile p;
    // Keys match in any letter case. The three execute.after lines join in profile order, each
    // ending in a line feed, and {equ} decodes to "=".
    p.OpenText(
        "[cpr]\nexecute.before = echo a{equ}1\nEXECUTE.AFTER = one\nexecute.while.every = 5\n"
        "execute.after = two\nExecute.While = w\nexecute.after = three\nexecute.after.after_zipping = 1\n");
    ResearcherScripts s = LoadScripts(p);
    EXPECT_EQ(s.before, "echo a=1\n");
    EXPECT_EQ(s.after, "one\ntwo\nthree\n");
    EXPECT_EQ(s.during, "w\n");
    EXPECT_EQ(s.whileEvery, 5);
    EXPECT_TRUE(s.afterZipping);

    Profile none;
    // A [cpr] section with no script keys gives empty scripts, an interval of 0 and after_zipping
    // off.
    none.OpenText("[cpr]\n");
    s = LoadScripts(none);
    EXPECT_TRUE(ScriptEmpty(s.before));
    EXPECT_EQ(s.whileEvery, 0);
    EXPECT_FALSE(s.afterZipping);
    // Every line adds a line feed: a blank line still makes a script.
    EXPECT_FALSE(ScriptEmpty(" \n"));
}

TEST(Scripts, DefaultAfterScriptWithTokens) {
    const exchange::ScriptTokens t{"abc", "abc++00+exe", "/samples/", "/results/"};
    Profile p;
    p.OpenText(kDefaultProfile);
    // The after script of the default profile builds its file names from the second token, here
    // abc++00+exe, which gives abc++00+exe++windump.pcap and abc++00+exe++windump.txt.
    EXPECT_EQ(exchange::ReplaceScriptTokens(LoadScripts(p).after, t),
              "tcpdump -n -p -r  - < abc++00+exe++windump.pcap > abc++00+exe++windump.txt\n");
}

TEST(ZipList, BracketedResultsThenSampleCopy) {
    Profile p;
    p.OpenText(kDefaultProfile);
    auto bracketed = LoadBracketedResults(p);
    // The sample copy comes last, named "sample." plus the suffix; an empty suffix gives plain
    // "sample" with no dot.
    EXPECT_EQ(ZipList(bracketed, "exe"),
              (std::vector<std::string>{"procmon.pml", "windump.pcap", "sample.exe"}));
    EXPECT_EQ(ZipList(bracketed, ""), (std::vector<std::string>{"procmon.pml", "windump.pcap", "sample"}));

    Profile q;
    // Traced: "[upper]" gives upper, "[a{equ}b]" gives a=b and "[[y]]" gives y, while "[x" and
    // "plain" produce no entry.
    q.OpenText(
        "[cpp]\nDefine.Result = [upper]\ndefine.result = [a{equ}b]\ndefine.result = [x\n"
        "define.result = [[y]]\ndefine.result = plain\n");
    // The agent's reading: any letter case of the key, every bracket removed from a bracketed value.
    EXPECT_EQ(LoadBracketedResults(q), (std::vector<std::string>{"upper", "a=b", "y"}));
}

}  // namespace
}  // namespace sandock::worker
