// The agent's pure text work: profile reading, script and batch texts, tokens, log headers, tool
// arguments.
#include <gtest/gtest.h>

#include "sandock/agent/agent.h"
#include "sandock/default_profile.h"
#include "sandock/profile_keys.h"

using namespace sandock::agent;

namespace {

// The work directory passed to ParseAgentProfile. {dir} tokens in [cpp] values expand to it, as
// the bracket test below shows.
const std::string kWork = "C:\\Users\\probe\\Temp";

// The default profile's [status] names no matching type, so the reading falls back to the last
// type section. Its result, before and after lists still come from the default [cpp] section.
TEST(AgentProfile, DefaultProfileWithoutTypeUsesLastTypeAndItsLists) {
    const AgentProfile p = ParseAgentProfile(sandock::kDefaultProfile, kWork);
    EXPECT_TRUE(p.warnings.empty());
    EXPECT_EQ(p.resultFiles,
              (std::vector<std::string>{"procmon.pml", "procmon.csv", "screenshot.png", "windump.pcap"}));
    ASSERT_EQ(p.beforeActions.size(), 4u);
    EXPECT_EQ(p.beforeActions[1], "sleep.exe 1");
    ASSERT_EQ(p.afterActions.size(), 5u);
    EXPECT_EQ(p.afterActions[4], "screenshot screenshot.png");
    EXPECT_EQ(p.sampleName, "shady");
    // "suffix = " present but empty: no extension at all.
    EXPECT_EQ(p.sampleFile, "shady");
    EXPECT_EQ(p.dotExtension, "");
    EXPECT_EQ(p.vmno, "00");
    ASSERT_EQ(p.types.size(), 6u);
    EXPECT_EQ(p.types[p.selected].id, "pdf");  // type is empty, no id matches: the last section
    EXPECT_EQ(p.types[1].script, (std::vector<std::string>{"rundll32.exe %sample%"}));
    EXPECT_EQ(p.types[3].script.size(), 9u);
    EXPECT_EQ(p.types[0].timeoutSample, 60);
}

// Keys here are matched regardless of case, while values keep their case. Each define.result line
// adds an entry, so duplicates stay, and surrounding brackets are stripped. {equ} becomes "=", and
// {dir} in any case becomes kWork. Lines that match no known command give one warning each, in
// line order.
TEST(AgentProfile, CppKeysCaseWarningsTokensAndBrackets) {
    const AgentProfile p = ParseAgentProfile(
        "[CPP]\n"
        "Define.Result = [procmon.pml]\n"
        "define.result = procmon.pml\n"
        "DEFINE.TOOL = {dir}\\extra.dll\n"
        "define.results = x\n"
        "foo.bar = y\n"
        "execute = z\n"
        "execute.while.every = 3\n"
        "execute.before = {Dir}\\tool.exe -a{equ}1 {equ}\n"
        "Execute.After = set X{equ}{DIR}\n",
        kWork);
    EXPECT_EQ(p.resultFiles, (std::vector<std::string>{"procmon.pml", "procmon.pml"}));
    EXPECT_EQ(p.toolFiles, (std::vector<std::string>{kWork + "\\extra.dll"}));
    EXPECT_EQ(p.beforeActions, (std::vector<std::string>{kWork + "\\tool.exe -a=1 ="}));
    EXPECT_EQ(p.afterActions, (std::vector<std::string>{"set X=" + kWork}));
    // The quoted names are what the expected warnings show. "foo.bar" is reported as 'foo'. A bare
    // "execute" is reported as 'execute.', and "execute.while.every" as 'execute.while'.
    EXPECT_EQ(p.warnings,
              (std::vector<std::string>{
                  "WARNING: Unknown command 'define.results'!", "WARNING: Unknown command 'foo'!",
                  "WARNING: Unknown command 'execute.'!", "WARNING: Unknown command 'execute.while'!"}));
}

TEST(AgentProfile, StatusDefaultsAndTypeSelection) {
    struct Case {
        const char* status;
        const char* sampleFile;
        const char* dotExt;
        const char* vmno;
        const char* selected;
    };
    // In each row the sample name "abcd" is absent from the text, yet sampleFile begins with it.
    // With no [status], or no suffix key, the suffix reads as exe. An empty suffix gives neither
    // dot nor extension. "tar.gz" gives dotExtension ".gz", the part after the last dot. Type "A"
    // selects "b" because ids match case-sensitively and an unmatched type falls back to the last
    // section. "[Type-x]" is not a type section, which is why every row has two types.
    const Case cases[] = {
        {"", "abcd.exe", ".exe", "00", "b"},                        // no [status] at all
        {"[status]\ntype = a\n", "abcd.exe", ".exe", "00", "a"},    // suffix missing: exe
        {"[status]\nsuffix =\ntype = b\n", "abcd", "", "00", "b"},  // empty suffix: no dot
        {"[status]\nsuffix = tar.gz\nvmno = 07\ntype = A\n", "abcd.tar.gz", ".gz", "07", "b"},  // case counts
    };
    for (const Case& c : cases) {
        const AgentProfile p = ParseAgentProfile(
            std::string(
                "[type-a]\nscript = first\n[Type-x]\nscript = not a type\n[type-b]\nSCRIPT = %sample%\n") +
                c.status,
            kWork);
        SCOPED_TRACE(c.status);
        EXPECT_EQ(p.sampleFile, c.sampleFile);
        EXPECT_EQ(p.dotExtension, c.dotExt);
        EXPECT_EQ(p.vmno, c.vmno);
        ASSERT_EQ(p.types.size(), 2u);
        EXPECT_EQ(p.types[p.selected].id, c.selected);
    }
}

// Missing keys, with and without their sections, read as the key table's agent defaults.
TEST(AgentProfile, MissingKeysGiveTheTablesAgentDefaults) {
    namespace keys = sandock::keys;
    // The first text has no [general] or [status] at all, and the second has both sections empty.
    // Both must read the same defaults.
    for (const char* text : {"[type-t]\n", "[general]\n[status]\n[type-t]\n"}) {
        SCOPED_TRACE(text);
        const AgentProfile p = ParseAgentProfile(text, kWork);
        EXPECT_EQ(p.sampleName, keys::kSampleName.agentDefault);
        EXPECT_EQ(p.suffix, keys::kStatusSuffix.agentDefault);
        EXPECT_EQ(p.typeName, keys::kStatusType.agentDefault);
        EXPECT_EQ(p.vmno, keys::kStatusVmNo.agentDefault);
        ASSERT_EQ(p.types.size(), 1u);
        EXPECT_EQ(p.types[0].timeoutSample,
                  sandock::ParseProfileNumber(keys::kTypeTimeoutSample.agentDefault));
        EXPECT_EQ(p.types[0].timeoutSamplePlus,
                  sandock::ParseProfileNumber(keys::kTypeTimeoutSamplePlus.agentDefault));
    }
}

// Both [type-exe] sections are listed, giving three types. The status type "exe" selects index 0,
// the first of them, whose values are the ones checked. The id is everything after "type-",
// hyphens included. A section with no timeout_sample reads 0 here.
TEST(AgentProfile, DuplicateTypeIdsTakeTheFirstAndScriptsDecodeEqu) {
    const AgentProfile p = ParseAgentProfile(
        "[general]\nsamplename = s\n[type-exe]\nscript = set A{equ}1\ntimeout_sample = 5\n"
        "timeout_sample_plus = 7\n[type-exe]\nscript = other\n[type-two-parts]\nscript = x\n"
        "[status]\ntype = exe\n",
        kWork);
    ASSERT_EQ(p.types.size(), 3u);
    EXPECT_EQ(p.selected, 0);
    EXPECT_EQ(p.types[0].script, (std::vector<std::string>{"set A=1"}));
    EXPECT_EQ(p.types[0].timeoutSample, 5);
    EXPECT_EQ(p.types[0].timeoutSamplePlus, 7);
    EXPECT_EQ(p.types[2].id, "two-parts");
    EXPECT_EQ(p.types[2].timeoutSample, 0);
}

// selected is -1 when there is no type section at all, so code that indexes types with it must
// check first.
TEST(AgentProfile, NoTypeSectionSelectsNothing) {
    const AgentProfile p = ParseAgentProfile("[general]\nsamplename = s\n", kWork);
    EXPECT_EQ(p.selected, -1);
}

// Every line of the FTP script ends in CRLF. The bool chooses "get" (true) or "put" (false) for
// each name. An empty password still leaves its own empty line after the user. An empty name list
// keeps open, user, password, binary, close and bye. BatchText switches to the path's drive letter
// and then cds into the path before the commands.
TEST(AgentTexts, FtpScriptAndBatch) {
    AgentSettings s{"researcher", "sandock", "pw"};
    EXPECT_EQ(FtpScript(s, true, {"sandock.pref", "shady.exe"}),
              "open researcher\r\nsandock\r\npw\r\nbinary\r\nget sandock.pref\r\nget "
              "shady.exe\r\nclose\r\nbye\r\n");
    s.password.clear();
    EXPECT_EQ(FtpScript(s, false, {"a"}),
              "open researcher\r\nsandock\r\n\r\nbinary\r\nput a\r\nclose\r\nbye\r\n");
    EXPECT_EQ(FtpScript(s, true, {}), "open researcher\r\nsandock\r\n\r\nbinary\r\nclose\r\nbye\r\n");
    EXPECT_EQ(BatchText("D:\\Temp", {"sleep.exe 1", "start x"}),
              "D:\r\ncd D:\\Temp\r\nsleep.exe 1\r\nstart x\r\n");
}

// Direct mode needs exactly one script line that is %sample% in any case, with only surrounding
// whitespace. Quotes, extra lines, other words or an empty script all disqualify it.
TEST(AgentTexts, DirectModeNeedsExactlyOneSampleLine) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"%sample%"}, true},
        {{"  %SAMPLE%\t"}, true},
        {{"\"%sample%\""}, false},
        {{"%sample%", "x"}, false},
        {{}, false},
        {{"rundll32.exe %sample%"}, false},
    };
    for (const auto& [script, direct] : cases) {
        AgentSampleType t;
        t.script = script;
        EXPECT_EQ(IsDirectMode(t), direct) << (script.empty() ? "" : script[0]);
    }
}

// %sample% in any case becomes the sample name. {name} becomes the content that read returns for
// that name, or nothing if the file is missing. {%sample%} reads the sample file itself. A "{"
// with no "}" after it leaves the line unchanged.
TEST(AgentTexts, ScriptLineSampleAndFileTokens) {
    const std::map<std::string, std::string> files = {
        {"shady.url", "http://bad.example/x"}, {"a", "AAA"}, {"b", "B"}};
    auto read = [&](const std::string& name) {
        const auto it = files.find(name);
        return it == files.end() ? std::string() : it->second;
    };
    const std::pair<const char*, const char*> cases[] = {
        {"rundll32.exe %SAMPLE%", "rundll32.exe shady.url"},
        {"iexplore.exe \"{%sample%}\"", "iexplore.exe \"http://bad.example/x\""},
        {"x {a} y {b} {a}", "x AAA y B AAA"},
        {"x {missing} y", "x  y"},
        {"x } {a", "x } {a"},
        {"x {{a}", "x AAA"},  // the shortest run from the first "{": token "{{a}", name "a"
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(ExpandScriptLine(line, "shady.url", read), expected) << line;
}

// The number is padded with zeros to seven digits and then cut to its first seven. For example,
// 12345678 becomes 1234567. The header is always 6 + 7 + 1 + 51 = 65 characters long.
TEST(AgentTexts, LogHeaderPadsAndCuts) {
    EXPECT_EQ(LogHeader(0), "<---- 0000000 ---------------------------------------------------");
    EXPECT_EQ(LogHeader(1234), "<---- 0001234 " + std::string(51, '-'));
    EXPECT_EQ(LogHeader(9999999), "<---- 9999999 " + std::string(51, '-'));
    EXPECT_EQ(LogHeader(12345678), "<---- 1234567 " + std::string(51, '-'));
}

// Each occurrence of the secret becomes eight asterisks, whatever the secret's length, and an
// empty secret masks nothing. FirstLine stops at the first CR, whether or not an LF follows.
TEST(AgentTexts, MaskAndFirstLine) {
    EXPECT_EQ(MaskSecret("PASS pw and pw", "pw"), "PASS ******** and ********");
    EXPECT_EQ(MaskSecret("nothing", ""), "nothing");
    EXPECT_EQ(FirstLine("123\r\n456"), "123");
    EXPECT_EQ(FirstLine("abc\rdef"), "abc");
    EXPECT_EQ(FirstLine(""), "");
}

// Index 0 is the program itself. Quoted arguments come back without their quotes, and an index
// past the last argument, trailing whitespace included, gives an empty string.
TEST(ToolPrograms, ArgumentsSleepAndPictureFormats) {
    EXPECT_EQ(CommandLineArgument("sleep.exe 2", 1), "2");
    EXPECT_EQ(CommandLineArgument("\"C:\\a b\\screenshot.exe\" \"my shot.png\" x", 1), "my shot.png");
    EXPECT_EQ(CommandLineArgument("\"C:\\a b\\screenshot.exe\" \"my shot.png\" x", 0),
              "C:\\a b\\screenshot.exe");
    EXPECT_EQ(CommandLineArgument("sleep.exe", 1), "");
    EXPECT_EQ(CommandLineArgument("sleep.exe   \t", 1), "");

    // Seconds times 1000. Leading whitespace and a "+" are skipped, and parsing stops at the first
    // non-digit, so "3s" gives 3000 and "1.9" gives 1000. A negative or non-numeric argument gives
    // 0. Huge values are capped at 100000000000 ms.
    const std::pair<const char*, uint64_t> sleeps[] = {
        {"2", 2000}, {"", 0}, {"x", 0}, {" \t+3s", 3000}, {"-5", 0}, {"007", 7000}, {"1.9", 1000}};
    for (const auto& [arg, ms] : sleeps) EXPECT_EQ(SleepMilliseconds(arg), ms) << arg;
    EXPECT_EQ(SleepMilliseconds("99999999999999999999999"), 100000000000ULL);

    // Only lower-case .png, .jpg, .jpeg and .bmp are recognized, and only in the last path
    // component. So "shot.PNG" and "dir.png\shot" both give None.
    const std::pair<const char*, PictureFormat> pictures[] = {{"screenshot.png", PictureFormat::Png},
                                                              {"a.jpg", PictureFormat::Jpeg},
                                                              {"a.jpeg", PictureFormat::Jpeg},
                                                              {"C:\\x\\a.bmp", PictureFormat::Bmp},
                                                              {"shot.PNG", PictureFormat::None},
                                                              {"shot", PictureFormat::None},
                                                              {"dir.png\\shot", PictureFormat::None},
                                                              {"a.gif", PictureFormat::None},
                                                              {"", PictureFormat::None}};
    for (const auto& [name, format] : pictures) EXPECT_EQ(PictureFormatFor(name), format) << name;
}

}  // namespace
