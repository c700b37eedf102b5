// The indicators of one analysis: the real risk plug-in and script plug-ins in indicator mode, through
// the runner's per-sample loop, over the synthetic example set and small fixtures.
#include "sandock/postproc/indicators.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hostile_texts.h"
#include "sandock/text.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using sandock::postproc::Indicator;

// Log names of two samples in the example set copied in by SetUp: the exe sample carries the risk
// plug-in's indicators, and the URL sample carries a web address.
const std::string kExe = "bddb2536deda1d74617ffb804a8981e7++00+exe++sandock.log2";
const std::string kUrl = "020107e6f5e35b250310b55363a1aa81++00+URL++sandock.log2";

class IndicatorsTest : public ::testing::Test {
  protected:
    // Each test gets fresh copies of the example files, so runs cannot disturb the example set or
    // each other.
    void SetUp() override {
        fs::create_directory(results_);
        fs::create_directory(plugins_);
        // Only regular files are copied, so any subdirectory of the example set stays out of the
        // listing.
        for (const auto& e : fs::directory_iterator(SANDOCK_EXAMPLES_DIR))
            if (e.is_regular_file()) fs::copy_file(e.path(), results_ / e.path().filename());
        // The built risk plug-in is linked under a .psp name in the plug-in folder, and the tests
        // pass that link's path as the plug-in.
        fs::create_symlink(VELMORPSP_EXE, plugins_ / "velmorpsp.psp");
    }
    std::string Plugin(const std::string& name, const std::string& body) {
        std::string path = (plugins_ / name).string();
        EXPECT_TRUE(sandock::test::WriteFile(path, "#!/bin/sh\n" + body));
        // The script must be executable to be started; without this every script would count as a
        // plug-in that cannot start.
        chmod(path.c_str(), 0755);
        return path;
    }
    sandock::postproc::AnalysisIndicators Collect(const std::vector<std::string>& plugins,
                                                  const std::string& log, unsigned jobs = 0) {
        // The directory text ends in "/" and is used both to list the results and by
        // IndicatorsOfAnalysis itself.
        std::string dir = results_.string() + "/";
        sandock::postproc::RunOptions options;
        options.jobs = jobs;
        // Warnings from every call pile up in warnings_ for the whole test; they are never cleared
        // between collections.
        return sandock::postproc::IndicatorsOfAnalysis(
            dir, sandock::postproc::ListResults(dir), log, plugins, options, "indicators-test",
            [this](std::string_view m) { warnings_.emplace_back(m); });
    }
    // Must be declared before results_ and plugins_, because members are built in declaration
    // order and both paths come from tmp_.
    sandock::test::TempDir tmp_{"indicators-test"};
    const fs::path results_ = tmp_.fsPath() / "results";
    const fs::path plugins_ = tmp_.fsPath() / "plugins";
    std::vector<std::string> warnings_;
};

TEST(IndicatorLines, WhatCountsAsAnIndicator) {
    struct Case {
        std::string line;
        bool taken;
        std::string kind, value;
    };
    // A value of exactly kLineLimit characters followed by "[cut]" stands for a plug-in line that
    // was cut; such a line is rejected below.
    const std::string longest(sandock::postproc::kLineLimit, 'x');
    // Kinds are lower-case letters, digits and "-", start with a letter and have at most 32
    // characters; an empty kind or value is rejected. A tab inside the value becomes \x09, and
    // control bytes, including the two-byte C2 9B, become \xNN. A plain backslash stays single.
    for (const auto& c : std::vector<Case>{
             {"domain\texample.com", true, "domain", "example.com"},
             {"regkey\tHKCU\\Run\\a => C:\\x.exe", true, "regkey", "HKCU\\Run\\a => C:\\x.exe"},
             {"x-2\tv", true, "x-2", "v"},
             {"yara\tone\ttwo", true, "yara", "one\\x09two"},
             {"path\tC:\\\x1b[2J\xc2\x9b", true, "path", "C:\\\\x1b[2J\\xc2\\x9b"},
             {"a;Finding line of a plug-in without the mode", false, "", ""},
             {"Domain\texample.com", false, "", ""},
             {"1ip\t10.0.0.1", false, "", ""},
             {"reg_key\tx", false, "", ""},
             {"\tvalue", false, "", ""},
             {"domain\t", false, "", ""},
             {std::string(33, 'k') + "\tv", false, "", ""},
             {"path\t" + longest + "[cut]", false, "", ""},
         }) {
        auto parsed = sandock::postproc::ParseIndicatorLine(c.line);
        ASSERT_EQ(parsed.has_value(), c.taken) << c.line;
        if (!parsed) continue;
        EXPECT_EQ(parsed->kind, c.kind);
        EXPECT_EQ(parsed->value, c.value);
    }
}

TEST_F(IndicatorsTest, ExampleSetWithPluginsThatDoAndDoNotKnowTheMode) {
    const std::string velmor = (plugins_ / "velmorpsp.psp").string();
    // One that knows the mode: a rule name, a kind of its own, a duplicate of the risk plug-in's, noise.
    const std::string kinds = Plugin("kindspsp.bat",
                                     "[ \"$1\" = --indicators ] || exit 0\n"
                                     "case \"$2\" in *++sandock.log2) ;; *) exit 0 ;; esac\n"
                                     "printf 'yara\\tAutostart_Run_Key\\n'\n"
                                     "printf 'mutex\\tGlobal\\\\svchelp\\n'\n"
                                     "printf 'domain\\tupdate.example.com\\n'\n"
                                     "printf 'a;Finding, not an indicator\\n\\n   \\nBad\\tkind\\n'\n");
    // Ones that do not: a findings line for any argument, a failure, nothing at all.
    const std::string old = Plugin("oldpsp.bat", "echo 'a;Always this finding'\n");
    // Ends with status 3 and no output; its failure must not cost the other plug-ins' indicators.
    const std::string failing = Plugin("failpsp.bat", "exit 3\n");
    const std::string silent = Plugin("silentpsp.bat", "exit 0\n");
    // Never written, so this path cannot be started; a warning naming it is expected.
    const std::string missing = (plugins_ / "missingpsp.bat").string();

    // Sorted by kind, then value, with duplicates merged: update.example.com is printed by the
    // script and appears once. The findings line, the blank lines and "Bad\tkind" add nothing.
    const std::vector<Indicator> expected = {
        {"domain", "cdn.example-mirror.ru"},
        {"domain", "update.example.com"},
        {"ip", "203.0.113.10"},
        {"mutex", "Global\\svchelp"},
        {"path", "C:\\Documents and Settings\\analyst\\Local Settings\\Temp\\notes.txt"},
        {"path", "C:\\Documents and Settings\\analyst\\Local Settings\\Temp\\svchelp.dll"},
        {"path", "C:\\WINDOWS\\system32\\wuauhelp.exe"},
        {"process", "\"C:\\WINDOWS\\system32\\cmd.exe\" /c start wuauhelp.exe"},
        {"regkey", "HKCU\\Software\\ExampleVendor\\Settings\\LastRun => 1"},
        {"regkey",
         "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\svchelp => rundll32.exe C:\\Documents and "
         "Settings\\analyst\\Local Settings\\Temp\\svchelp.dll,Start"},
        {"url", "http://cdn.example-mirror.ru/payload/stage2.bin"},
        {"yara", "Autostart_Run_Key"},
    };
    // The same whatever the order of the plug-ins and the number of calls at once.
    for (unsigned jobs : {1u, 4u}) {
        // found is true because the log is listed. address stays empty for an exe sample.
        auto got = Collect({old, velmor, failing, kinds, silent, missing}, kExe, jobs);
        EXPECT_TRUE(got.found);
        EXPECT_EQ(got.address, "");
        EXPECT_EQ(got.indicators, expected) << jobs << " jobs";
        // A different order, without the failing plug-in, must give exactly the same list.
        got = Collect({kinds, missing, silent, velmor, old}, kExe, jobs);
        EXPECT_EQ(got.indicators, expected) << jobs << " jobs, other order";
    }
    // The plug-in that could not start is told, once per collection.
    ASSERT_FALSE(warnings_.empty());
    // Only the first warning is checked; warnings_ holds those of all four collections above.
    EXPECT_NE(warnings_.front().find("missingpsp.bat"), std::string::npos) << warnings_.front();

    // For a URL sample the address comes from the sample's copy, and the old plug-in's findings
    // line adds no indicator.
    auto url = Collect({velmor, old}, kUrl);
    EXPECT_TRUE(url.found);
    EXPECT_EQ(url.address, "http://downloads.example-mirror.ru/setup.html");
    EXPECT_EQ(url.indicators, (std::vector<Indicator>{{"domain", "downloads.example-mirror.ru"}}));

    // A log name that is not in the listing gives found false and no indicators.
    auto none = Collect({velmor}, "0123456789abcdef0123456789abcdef++00+exe++sandock.log2");
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(none.indicators.empty());
}

// Guest texts as a plug-in prints them, masked or not: one indicator each, still one line each.
TEST_F(IndicatorsTest, HostileValuesStayOneIndicatorEach) {
    // The script answers only in indicator mode and only for a log argument, like kindspsp.bat
    // above.
    std::string script =
        "[ \"$1\" = --indicators ] || exit 0\n"
        "case \"$2\" in *++sandock.log2) ;; *) exit 0 ;; esac\n";
    std::size_t expected = 0;
    for (const auto& text : sandock::test::HostileTexts()) {
        // As the risk plug-in writes it (masked), and raw from a careless plug-in: the runner masks it.
        const std::string masked = sandock::HexEscaped(text);
        // A raw text with CR or LF would break into several lines, so only its masked form is
        // printed.
        std::string raw = text.find_first_of("\r\n") == std::string::npos ? text : "";
        for (const std::string& value : {masked, raw}) {
            if (value.empty()) continue;
            // Each ' is written as '\'' so that the text reaches printf as one argument.
            script += "printf '%s\\t%s\\n' hostile '" + sandock::ReplaceAll(value, "'", "'\\''") + "'\n";
        }
        // One indicator per text: the raw copy, once masked by the runner, must merge with the
        // masked copy.
        ++expected;
    }
    const std::string plugin = Plugin("hostilepsp.bat", script);
    auto got = Collect({plugin}, kExe);
    EXPECT_EQ(got.indicators.size(), expected);
    for (const auto& indicator : got.indicators) {
        EXPECT_EQ(indicator.kind, "hostile");
        // A value may hold neither a control character nor the two-byte C2 9B sequence.
        EXPECT_FALSE(sandock::HasControlCharacters(indicator.value)) << indicator.value;
        EXPECT_EQ(indicator.value.find("\xc2\x9b"), std::string::npos) << indicator.value;
    }
}

}  // namespace
