// The profile copy the worker hands the guest holds only what the agent reads: the agent must read it
// exactly as it reads the whole profile.
#include <gtest/gtest.h>

#include "sandock/agent/agent.h"
#include "sandock/default_profile.h"
#include "sandock/exchange.h"
#include "sandock/profile.h"
#include "sandock/text.h"

namespace sandock::agent {
namespace {

// Compares two readings field by field, including each sample type's id, script and both timeouts
// in order. dotExtension is not among the compared fields. The type-count ASSERT comes before the
// loop so that the loop never indexes past the shorter list.
void ExpectSameReading(const AgentProfile& a, const AgentProfile& b) {
    EXPECT_EQ(a.toolFiles, b.toolFiles);
    EXPECT_EQ(a.resultFiles, b.resultFiles);
    EXPECT_EQ(a.beforeActions, b.beforeActions);
    EXPECT_EQ(a.afterActions, b.afterActions);
    EXPECT_EQ(a.warnings, b.warnings);
    EXPECT_EQ(a.sampleName, b.sampleName);
    EXPECT_EQ(a.suffix, b.suffix);
    EXPECT_EQ(a.typeName, b.typeName);
    EXPECT_EQ(a.vmno, b.vmno);
    EXPECT_EQ(a.sampleFile, b.sampleFile);
    ASSERT_EQ(a.types.size(), b.types.size());
    for (size_t i = 0; i < a.types.size(); ++i) {
        EXPECT_EQ(a.types[i].id, b.types[i].id);
        EXPECT_EQ(a.types[i].script, b.types[i].script);
        EXPECT_EQ(a.types[i].timeoutSample, b.types[i].timeoutSample);
        EXPECT_EQ(a.types[i].timeoutSamplePlus, b.types[i].timeoutSamplePlus);
    }
    EXPECT_EQ(a.selected, b.selected);
}

// The guest copy is accepted only if two things hold: none of the operator's strings survive in
// it, and the agent's reading of it matches its reading of the full text.
TEST(GuestProfile, TheAgentReadsTheGuestCopyAsTheWholeProfile) {
    // The default profile as the worker copies it during an analysis, with an operator's paths.
    Profile profile;
    profile.OpenText(kDefaultProfile);
    profile.SelectGroup("general");
    profile.WriteText("ftp_path", "/srv/ftp/");
    profile.WriteText("vmid", "0b5e8a7c-secret");
    profile.SelectGroup("status");
    profile.WriteText("last", "/srv/samples/secret-case/a.exe");
    profile.WriteText("actual", "/srv/samples/secret-case/b.dll");
    profile.WriteText("suffix", "dll");
    profile.WriteText("type", "dll");
    // Serialized after the operator's ftp path and vm id were written into [general], and the
    // sample paths, suffix and type into [status].
    const std::string withSecrets = profile.Serialize();
    // These substrings must all be gone from the guest copy: the operator's paths and vm id, and
    // host-side keys, tools and sections that the agent never reads.
    const std::string secrets[] = {
        "/srv/samples/secret-case", "command_startvm", "VBoxManage",     "tcpdump", "[cpr]", "/srv/ftp/",
        "results_directory",        "0b5e8a7c",        "override_suffix"};
    const std::string guest = exchange::GuestProfile(withSecrets);
    for (const std::string& secret : secrets) EXPECT_EQ(guest.find(secret), std::string::npos) << secret;

    ExpectSameReading(ParseAgentProfile(guest, "C:\\work"), ParseAgentProfile(withSecrets, "C:\\work"));
    const AgentProfile reading = ParseAgentProfile(guest, "C:\\work");
    EXPECT_EQ(reading.typeName, "dll");
    // "shady" is the default profile's sample name, and the suffix "dll" was written into [status]
    // above.
    EXPECT_EQ(reading.sampleFile, "shady.dll");
    EXPECT_FALSE(reading.types.empty());
}

// The expected text shows which parts GuestProfile drops: vmid in [general] and the whole [extra]
// section. It keeps the unknown [cpp] line execute.somewhen, so the agent reading the guest copy
// still produces the same warning.
TEST(GuestProfile, UnknownCppCommandsStaySoTheAgentCanWarn) {
    const std::string text =
        "[general]\nsamplename = s\nvmid = {guid}\n[cpp]\ndefine.tool = a.exe\nexecute.somewhen = x\n"
        "[extra]\ntoken = abc\n[type-t]\nscript = %sample%\nregex_equ = PE32\n";
    const std::string guest = exchange::GuestProfile(text);
    EXPECT_EQ(guest,
              "[general]\nsamplename = s\n[cpp]\ndefine.tool = a.exe\nexecute.somewhen = x\n"
              "[type-t]\nscript = %sample%\nregex_equ = PE32\n");
    ExpectSameReading(ParseAgentProfile(guest, "C:\\w"), ParseAgentProfile(text, "C:\\w"));
}

}  // namespace
}  // namespace sandock::agent
