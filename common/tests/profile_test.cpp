/*
 * Tests the profile reader and writer, the built-in default profile and the table of declared
 * keys. Text is parsed from a string with OpenText or from a file with Open. SelectGroup chooses
 * the section that ReadText, ReadNumber, Keys and the Write calls act on, and Close saves the
 * file, leaving a read-only session's bytes untouched. Each key declaration carries a section, a
 * type, a reader mask and separate worker, GUI and agent defaults, which the Read helpers fall
 * back on. ReadSampleTypeSections gathers the "type-" sections into one record per type.
 */
#include "sandock/profile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "sandock/default_profile.h"
#include "sandock/profile_keys.h"
#include "sandock/text.h"
#include "test_support.h"

namespace sandock {
namespace {

// Uses OpenSSL's one-shot EVP_Digest and formats each digest byte as two lowercase hex digits. buf
// holds the two digits plus snprintf's NUL.
std::string Sha256(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, "%02x", md[i]);
        hex += buf;
    }
    return hex;
}

TEST(DefaultProfile, IsTheExactBuiltInText) {
    // The line count, byte size, hash and tail together pin the built-in text, so any edit to it
    // fails here.
    EXPECT_EQ(std::count(kDefaultProfile.begin(), kDefaultProfile.end(), '\n'), kDefaultProfileLines);
    EXPECT_EQ(kDefaultProfile.size(), 4245u);
    EXPECT_EQ(Sha256(kDefaultProfile), "3d07e78bff225c23a2c1c9fa72801a01fe9b3b677a673d629ba82e3894d9784e");
    EXPECT_TRUE(
        kDefaultProfile.ends_with("[status]\nlast = \nquit = 0\nsuffix = \ntype = \nprogressmax = \n"
                                  "progressact = \nstarttime = \nactual = \n"));
}

// One read check: the profile text, the group to select, the key, and the expected value.
// "(missing)" is the default passed to ReadText, so it appears only when no key matched.
struct ReadCase {
    const char* name;
    const char* text;
    const char* group;
    const char* key;
    const char* expected;
};

TEST(ProfileDialect, ReadsByTheDialectRules) {
    const ReadCase cases[] = {
        {"first header and first key, any case", "[GENERAL]\nSAMPLENAME = first\nsamplename = second\n",
         "general", "samplename", "first"},
        {"value with = and blanks", "[type-dll]\nregex_equ =  for MS Windows.*\\(DLL\\) \t\n", "type-dll",
         "regex_equ", "for MS Windows.*\\(DLL\\)"},
        {"value containing =", "[cpr]\nexecute.after = a=b = c\n", "cpr", "execute.after", "a=b = c"},
        {"key with trailing blanks, leading blanks on line", "[g]\n   key \t=v\n", "g", "key", "v"},
        {"text after ] ignored", "[g] trailing text\nk=1\n", "g", "k", "1"},
        {"header without ]", "[g\nk=2\n", "g", "k", "2"},
        {"CR and CR LF line ends", "[a]\r\nk=x\r[g]\rk=y\r\n", "g", "k", "y"},
        {"BOM skipped", "\xEF\xBB\xBF[g]\nk=bom\n", "g", "k", "bom"},
        {"comment is not a key", "[g]\n;k=comment\nk=real\n", "g", "k", "real"},
        {"only the selected group is searched", "[a]\nk=a\n[g]\nother=1\n", "g", "k", "(missing)"},
        {"unnamed group", "k=top\n[g]\nk=in\n", "", "k", "top"},
        {"second header of same name not searched", "[g]\nx=1\n[g]\nk=late\n", "g", "k", "(missing)"},
        {"empty value", "[g]\nk=\n", "g", "k", ""},
    };
    for (const ReadCase& c : cases) {
        Profile p;
        p.OpenText(c.text);
        p.SelectGroup(c.group);
        EXPECT_EQ(p.ReadText(c.key, "(missing)"), c.expected) << c.name;
    }
}

// A number is optional leading blanks, an optional sign, then digits up to the first non-digit. So
// "+5x" gives 5 and " 0060" gives 60, but "- 3" gives 0 because a blank separates the sign from
// the digit.
TEST(ProfileDialect, Numbers) {
    const std::pair<const char*, int64_t> cases[] = {{"42", 42}, {"  -7", -7}, {"+5x", 5}, {"12abc", 12},
                                                     {"abc", 0}, {"", 0},      {"- 3", 0}, {" 0060", 60}};
    for (auto [text, value] : cases) EXPECT_EQ(ParseProfileNumber(text), value) << text;
    Profile p;
    p.OpenText("[g]\nn = 17\ne =\n");
    p.SelectGroup("g");
    EXPECT_EQ(p.ReadNumber("n", 5), 17);
    // A key present with an empty value reads as 0, not as the default 5; only an absent key
    // returns the default.
    EXPECT_EQ(p.ReadNumber("e", 5), 0);
    EXPECT_EQ(p.ReadNumber("missing", 5), 5);
}

TEST(ProfileDialect, EnumeratesGroupsAndRepeatedKeys) {
    Profile p;
    p.OpenText(kDefaultProfile);
    auto groups = p.Groups();
    EXPECT_EQ(groups.front(), "version");
    EXPECT_EQ(groups.back(), "status");
    EXPECT_NE(std::find(groups.begin(), groups.end(), "type-URL"), groups.end());
    ASSERT_TRUE(p.SelectGroup("type-Javascript"));
    std::vector<std::string> scripts;
    for (const ProfileKey& k : p.Keys())
        if (k.name == "script") scripts.push_back(k.value);
    // type-Javascript repeats the script key nine times. Keys returns every occurrence in file
    // order, whereas ReadText sees only the first.
    ASSERT_EQ(scripts.size(), 9u);
    EXPECT_EQ(scripts.front(), "echo ^<html^> > bad.html");
    EXPECT_EQ(scripts.back(), "\"%ProgramFiles%\\Internet Explorer\\iexplore.exe\" \"%TEMP%\\bad.html\"");
    EXPECT_FALSE(p.SelectGroup("nothere"));
    // After a failed SelectGroup, Keys returns nothing.
    EXPECT_TRUE(p.Keys().empty());
}

TEST(ProfileDialect, WritesReplaceOrAppendAndNormaliseOnRewrite) {
    test::TempDir dir;
    const std::string path = dir.path() + "p.pref";
    // Mixes CR LF and LF and includes a key before any header, an upper-case header "A", a comment
    // and a blank line.
    test::WriteFile(path, "top=1\r\n[A]\r\n;  note\r\nk1 =  v1\r\n\r\n[b]\nx=1\n");
    Profile p;
    ASSERT_TRUE(p.Open(path));
    p.SelectGroup("a");
    p.WriteText("K1", "new");  // replaces, keeps the name as written
    p.WriteNumber("k2", -3);   // appended after the last key line of the group
    p.SelectGroup("c");
    p.WriteText("z", "9");  // missing group: header appended at the end first
    ASSERT_TRUE(p.Close());
    // After a write, the whole file is saved with LF line ends and "key = value" spacing. The
    // comment, the blank line and the header's case survive, k2 lands before the blank line, and
    // [c] is appended last.
    EXPECT_EQ(test::ReadFile(path), "top = 1\n[A]\n;  note\nk1 = new\nk2 = -3\n\n[b]\nx = 1\n[c]\nz = 9\n");

    // Read-only use never rewrites, even with odd formatting.
    const std::string raw = "[g]\r\n  k=v  \r\n";
    test::WriteFile(path, raw);
    Profile q;
    ASSERT_TRUE(q.Open(path));
    q.SelectGroup("g");
    EXPECT_EQ(q.ReadText("k", ""), "v");
    ASSERT_TRUE(q.Close());
    EXPECT_EQ(test::ReadFile(path), raw);
}

// A first line that begins with a second byte-order mark is no header; a rewrite must not make it one.
TEST(ProfileDialect, RewriteKeepsWhatALeadingByteOrderMarkHides) {
    Profile p;
    p.OpenText("\xEF\xBB\xBF\xEF\xBB\xBF[general]\nx=1\n");
    // Only one leading byte-order mark is skipped, so the second makes the first line no header
    // and no group is found.
    EXPECT_TRUE(p.Groups().empty());
    Profile again;
    // Re-parsing the serialised text must give the same empty group list and the same bytes again.
    again.OpenText(p.Serialize());
    EXPECT_TRUE(again.Groups().empty());
    EXPECT_EQ(again.Serialize(), p.Serialize());
}

TEST(ProfileDialect, MissingFileGivesDefaults) {
    Profile p;
    // Open fails on a missing file, yet reads still work and return their defaults.
    EXPECT_FALSE(p.Open("/nonexistent/dir/x.pref"));
    p.SelectGroup("general");
    EXPECT_EQ(p.ReadText("samplename", "abcd"), "abcd");
}

TEST(ProfileDialect, EquTokens) {
    // Only lower-case "{equ}" is a token; "{EQU}" and the unclosed "{equ" stay as written.
    EXPECT_EQ(DecodeEqu("a{equ}b{equ}{EQU}{equ"), "a=b={EQU}{equ");
    EXPECT_EQ(EncodeEqu("x=1==2"), "x{equ}1{equ}{equ}2");
    // The round trip must hold even for text that already contains braces, such as "{eq}u=".
    for (const char* s : {"", "=", "a = b", "{eq}u=", "no token"}) EXPECT_EQ(DecodeEqu(EncodeEqu(s)), s);
}

TEST(ProfileDialect, SampleTypeSections) {
    // Only a group starting with lower-case "type-" is a sample type. The remainder goes to the
    // out parameter and may be empty, as in "type-", or start with a dash, as in "type--x".
    const std::tuple<const char*, bool, const char*> cases[] = {{"type-exe", true, "exe"},
                                                                {"type--x", true, "-x"},
                                                                {"Type-exe", false, ""},
                                                                {"type", false, ""},
                                                                {"typex-exe", false, ""},
                                                                {"type-", true, ""},
                                                                {"type-Flash_swf", true, "Flash_swf"}};
    for (auto [group, is, name] : cases) {
        std::string got;
        EXPECT_EQ(SampleTypeName(group, got), is) << group;
        if (is) {
            EXPECT_EQ(got, name) << group;
        }
    }
}

TEST(ProfileKeys, DefaultsForWorkerGuiAndAgent) {
    Profile p;
    // The sections have no keys, so every read returns the named program's default. Worker and GUI
    // can differ for one key: the start-VM timeout is 0 for the worker and 60 for the GUI.
    p.OpenText("[general]\n[type-x]\n[status]\n");
    p.SelectGroup("general");
    EXPECT_EQ(ReadWorkerText(p, keys::kSampleName), "abcd");
    EXPECT_EQ(ReadWorkerNumber(p, keys::kTimeoutStartVm), 0);
    EXPECT_EQ(ReadGuiNumber(p, keys::kTimeoutStartVm), 60);
    EXPECT_EQ(ReadWorkerText(p, keys::kCommandStopVm), "");
    EXPECT_EQ(ReadGuiText(p, keys::kCommandStopVm), "VBoxManage controlvm %vmid% poweroff");
    EXPECT_EQ(ReadWorkerNumber(p, keys::kKillAll2c), 1);
    p.SelectGroup("type-x");
    EXPECT_EQ(ReadWorkerNumber(p, keys::kTypeActive), 0);
    p.SelectGroup("status");
    EXPECT_EQ(ReadAgentText(p, keys::kStatusSuffix), "exe");
    EXPECT_EQ(ReadAgentText(p, keys::kStatusVmNo), "00");
    EXPECT_EQ(ReadGuiNumber(p, keys::kStatusProgressMax), 1);
    // Any "type-" section resolves to the declarations of the plain type section, and the key
    // lookup ignores case.
    EXPECT_EQ(FindKeyDecl("type-anything", "SCRIPT"), FindKeyDecl("type", "script"));
    ASSERT_NE(FindKeyDecl("type-anything", "script"), nullptr);
    EXPECT_EQ(*FindKeyDecl("type-anything", "script"), keys::kTypeScript);
    EXPECT_EQ(FindKeyDecl("general", "nosuchkey"), nullptr);
}

// A key nobody reads is dead weight in every profile; [version] alone is written for the record.
TEST(ProfileKeys, EveryKeyIsReadBySomeProgram) {
    // readers is a bit mask of the programs that read the key; only the version section's keys
    // have none.
    for (const KeyDecl& k : ProfileKeys()) {
        if (k.section == keys::kVersionSection) {
            EXPECT_EQ(k.readers, kNoReader) << k.key;
        } else {
            EXPECT_NE(k.readers, kNoReader) << k.section << " " << k.key;
            // No bit outside the three reader flags may be set.
            EXPECT_EQ(k.readers & ~(kWorkerReads | kGuiReads | kAgentReads), 0) << k.section << " " << k.key;
        }
    }
}

TEST(ProfileKeys, EachKeyDeclaredOnceInLowerCaseAndInSectionOrder) {
    const std::vector<std::string_view> order = {keys::kVersionSection, keys::kGeneralSection,
                                                 keys::kCprSection,     keys::kCppSection,
                                                 keys::kTypeSection,    keys::kStatusSection};
    size_t section = 0;
    for (const KeyDecl& k : ProfileKeys()) {
        EXPECT_EQ(ToLowerAscii(k.key), k.key);
        EXPECT_EQ(FindKeyDecl(k.section, k.key), &k) << k.section << " " << k.key;
        while (section < order.size() && order[section] != k.section) ++section;
        EXPECT_LT(section, order.size()) << k.section << " " << k.key << " out of the writing order";
        // A key read as a number has a number as each of its defaults.
        if (k.type == KeyType::Integer || k.type == KeyType::Flag) {
            for (std::string_view d : {k.workerDefault, k.guiDefault, k.agentDefault})
                EXPECT_EQ(std::to_string(ParseProfileNumber(d)), d.empty() ? "0" : std::string(d)) << k.key;
        }
    }
}

TEST(ProfileKeys, SampleTypeSectionsAsEveryProgramReadsThem) {
    Profile p;
    p.OpenText(kDefaultProfile);
    auto types = ReadSampleTypeSections(p);
    std::vector<std::string> names;
    for (const auto& t : types) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"exe", "dll", "URL", "Javascript", "Flash_swf", "pdf"}));
    EXPECT_EQ(types[1].regexEqu, "for MS Windows.*\\(DLL\\)");
    EXPECT_EQ(types[2].suffixes, std::vector<std::string>{"url"});
    EXPECT_EQ(types[3].scripts.size(), 9u);
    EXPECT_EQ(types[0].timeoutResult, 240);

    // Not types: other letter case; a repeated section reads the first one's values; {equ} decoded in
    // scripts and suffixes only; a missing key takes the worker default.
    p.OpenText("[Type-no]\n[type-a]\nactive=1\nscript=x{equ}1\nregex_equ=a{equ}\n[type-a]\nactive=0\n");
    types = ReadSampleTypeSections(p);
    // Both "[type-a]" sections are returned, and each carries the values of the first.
    ASSERT_EQ(types.size(), 2u);
    for (const auto& t : types) {
        EXPECT_EQ(t.active, 1);
        EXPECT_EQ(t.scripts, std::vector<std::string>{"x=1"});
        EXPECT_EQ(t.regexEqu, "a{equ}");
        EXPECT_EQ(t.timeoutSample, 0);
    }
}

}  // namespace
}  // namespace sandock
