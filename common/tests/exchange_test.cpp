/*
 * Checks the naming rules for the files of one analysis. A result prefix is built from the digest,
 * machine and type, and the marker, log, result and sample names are derived from it. The tests
 * also cover getting the digest back from a name, recognising a prefix, reading bracketed result
 * values, normalising command names and replacing script tokens.
 */
#include "sandock/exchange.h"

#include <gtest/gtest.h>

namespace sandock::exchange {
namespace {

// Any 32 hex digits work here; the value only has to be a well-formed digest.
constexpr std::string_view kMd5 = "a3cca2b2aa1e3b5b3b5aad99a8529074";

TEST(Exchange, NamesOfOneAnalysis) {
    const std::string prefix = ResultPrefix(kMd5, kWorkerMachine, "exe");
    // The prefix is the digest, "++", the machine, "+" and the type, and kWorkerMachine gives "00"
    // here.
    EXPECT_EQ(prefix, "a3cca2b2aa1e3b5b3b5aad99a8529074++00+exe");
    EXPECT_EQ(ResultPrefix("", "03", "t"), "++03+t");  // the agent's name for a sample it could not read
    EXPECT_EQ(StartMarkerName(prefix), prefix + "++start.rdy");
    EXPECT_EQ(ReadyMarkerName(prefix), prefix + "++ready.rdy");
    EXPECT_EQ(AgentLogName(prefix), prefix + "++sandock.log2");
    EXPECT_EQ(ResultName(prefix, "procmon.csv"), prefix + "++procmon.csv");
    EXPECT_EQ(SampleCopyName(prefix, ".exe"), prefix + "++sample.exe");
    EXPECT_EQ(SampleCopyName(prefix, ""), prefix + "++sample");
    EXPECT_EQ(kProfileCopy, "sandock.pref");
    EXPECT_EQ(SampleFileName("shady", "exe"), "shady.exe");
    EXPECT_EQ(SampleFileName("shady", ""), "shady");
}

TEST(Exchange, Md5OfResultNameIsTheTextBeforeTheFirstSeparator) {
    EXPECT_EQ(Md5OfResultName("abc++00+exe++sandock.log2"), "abc");
    // The type "a++b" contains the separator, yet the whole digest comes back, because only the
    // first "++" counts.
    EXPECT_EQ(Md5OfResultName(AgentLogName(ResultPrefix(kMd5, "00", "a++b"))), kMd5);
    EXPECT_EQ(Md5OfResultName("++00+exe++sandock.log2"), "");
    // When there is no separator, the whole name is returned.
    EXPECT_EQ(Md5OfResultName("no-separator"), "no-separator");
}

TEST(Exchange, HasResultPrefix) {
    // A name passes only when it begins with exactly 32 hex digits in either case, or no digits at
    // all, followed by "++".
    const struct {
        std::string_view name;
        bool is;
    } cases[] = {
        {"a3cca2b2aa1e3b5b3b5aad99a8529074++00+exe++ready.rdy", true},
        {"A3CCA2B2AA1E3B5B3B5AAD99A8529074++x", true},  // letter case of the digits does not matter
        {"++00+exe++sample.exe", true},                 // unreadable sample: empty digest
        {"a3cca2b2aa1e3b5b3b5aad99a8529074+-00", false},
        {"a3cca2b2aa1e3b5b3b5aad99a852907g++00", false},
        {"a3cca2b2aa1e3b5b3b5aad99a85290++00", false},  // 30 digits
        {"sandock.log2", false},
        {"+", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HasResultPrefix(c.name), c.is) << c.name;
}

// Per the cases, a value is packed only if it both starts with '[' and ends with ']', and every
// bracket is removed from the name: "[a]b]" gives "ab", packed.
TEST(Exchange, OneBracketRuleForBothSides) {
    const struct {
        std::string_view value;
        std::string name;
        bool packed;
    } cases[] = {
        {"[procmon.pml]", "procmon.pml", true},
        {"procmon.csv", "procmon.csv", false},
        {"[[y]]", "y", true},
        {"[x", "x", false},     // not closed: sent, filed unpacked
        {"a[b]", "ab", false},  // brackets inside only: removed, not packed
        {"[a]b]", "ab", true},
        {"[]", "", true},
        {"", "", false},
    };
    for (const auto& c : cases) {
        const ResultFile r = ReadResultValue(c.value);
        EXPECT_EQ(r.name, c.name) << c.value;
        EXPECT_EQ(r.packed, c.packed) << c.value;
    }
    // Command names are lowercased and cut to their first two dot-separated parts, so a single
    // word such as "foo" gains a trailing dot.
    EXPECT_EQ(CppCommand("define.result"), "define.result");
    EXPECT_EQ(CppCommand("Define.Result"), "define.result");
    EXPECT_EQ(CppCommand("define.result.extra"), "define.result");
    EXPECT_EQ(CppCommand("define.results"), "define.results");
    EXPECT_EQ(CppCommand("foo"), "foo.");
}

TEST(Exchange, ScriptTokensInOrderIgnoringCase) {
    // The fields are, in order, the digest, the sample prefix, the sample source folder and the
    // result folder, matching %md5%, %sample%, %samplesource% and %results%.
    const ScriptTokens t{"abc", "abc++00+exe", "/samples/", "/results/"};
    EXPECT_EQ(ReplaceScriptTokens("%MD5% %Sample%++x %SAMPLESOURCE% %results%%sample%", t),
              "abc abc++00+exe++x /samples/ /results/abc++00+exe");
    // A value holding a later token's name gets that token replaced too; earlier ones stay.
    const ScriptTokens nested{"%results%", "p", "%md5%", "/r/"};
    // Trace: %md5% becomes "%results%", then %samplesource% becomes "%md5%", then both %results%
    // become "/r/"; the %md5% pass is already over.
    EXPECT_EQ(ReplaceScriptTokens("%md5% %samplesource%", nested), "/r/ %md5%");
    // A percent sign that begins no token is kept as it is.
    EXPECT_EQ(ReplaceScriptTokens("no tokens, 100% plain", t), "no tokens, 100% plain");
    // Only "%sample%" matches, and the trailing "source%" stays as plain text.
    EXPECT_EQ(ReplaceScriptTokens("%sample%source%", t), "abc++00+exesource%");
}

}  // namespace
}  // namespace sandock::exchange
