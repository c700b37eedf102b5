#include "sandock/profile_keys.h"

#include "sandock/version.h"

namespace sandock {

const std::vector<KeyDecl>& ProfileKeys() {
    using K = KeyType;
    // section, key, type, repeated, worker default, GUI default
    static const std::vector<KeyDecl> kKeys = {
        {"version", "version", K::Text, false, "", SANDOCK_VERSION},
        {"version", "build", K::Integer, false, "0", SANDOCK_GUI_BUILD},

        {"general", "samplename", K::Text, false, "abcd", "abcd"},
        {"general", "ftp_path", K::Directory, false, "", ""},
        {"general", "results_directory", K::Directory, false, "", ""},
        {"general", "use_timestamp_subfolders", K::Flag, false, "1", "1"},
        {"general", "vmid", K::Text, false, "", ""},
        {"general", "samplesource", K::Path, false, "", ""},
        {"general", "samplesource_persistence", K::Flag, false, "0", "0"},
        {"general", "samplesource_override", K::Flag, false, "0", "0"},
        {"general", "samplesource_autoreset", K::Flag, false, "0", "0"},
        {"general", "rundescription", K::Text, false, "", ""},
        {"general", "timeout_startvm", K::Integer, false, "0", "60"},
        {"general", "timeout_stopvm", K::Integer, false, "0", "60"},
        {"general", "timeout_revertvm", K::Integer, false, "0", "60"},
        {"general", "command_startvm", K::Command, false, "", "VBoxManage startvm %vmid%"},
        {"general", "command_stopvm", K::Command, false, "", "VBoxManage controlvm %vmid% poweroff"},
        {"general", "command_revertvm", K::Command, false, "",
         "VBoxManage snapshot %vmid% discardcurrent -state"},
        {"general", "killall1a", K::Flag, false, "1", "1"},
        {"general", "killall1b", K::Flag, false, "1", "1"},
        {"general", "killall1c", K::Flag, false, "1", "1"},
        {"general", "killall2a", K::Flag, false, "1", "1"},
        {"general", "killall2b", K::Flag, false, "1", "1"},
        {"general", "killall2c", K::Flag, false, "1", "1"},

        {"cpr", "execute.before", K::Command, true, "", ""},
        {"cpr", "execute.while.every", K::Integer, false, "0", "0"},
        {"cpr", "execute.while", K::Command, true, "", ""},
        {"cpr", "execute.after", K::Command, true, "", ""},
        {"cpr", "execute.after.after_zipping", K::Flag, false, "0", "0"},

        {"cpp", "define.tool", K::List, true, "", ""},
        {"cpp", "define.result", K::List, true, "", ""},
        {"cpp", "execute.before", K::Command, true, "", ""},
        {"cpp", "execute.after", K::Command, true, "", ""},

        {"type", "active", K::Flag, false, "0", "0"},
        {"type", "description", K::Text, false, "", ""},
        {"type", "override_suffix", K::Text, false, "", ""},
        {"type", "regex_equ", K::Regex, false, "", ""},
        {"type", "regex_not", K::Regex, false, "", ""},
        {"type", "file_tool", K::Text, false, "", ""},
        {"type", "timeout_result", K::Integer, false, "0", "0"},
        {"type", "timeout_sample", K::Integer, false, "0", "0"},
        {"type", "timeout_sample_plus", K::Integer, false, "0", "0"},
        {"type", "suffix", K::List, true, "", ""},
        {"type", "script", K::Command, true, "", ""},

        {"status", "last", K::Path, false, "", ""},
        {"status", "quit", K::Integer, false, "0", "0"},
        {"status", "suffix", K::Text, false, "", ""},
        {"status", "type", K::Text, false, "", ""},
        {"status", "progressmax", K::Integer, false, "0", "0"},
        {"status", "progressact", K::Integer, false, "0", "0"},
        {"status", "starttime", K::Integer, false, "0", "0"},
        {"status", "actual", K::Path, false, "", ""},
    };
    return kKeys;
}

const KeyDecl* FindKeyDecl(std::string_view section, std::string_view key) {
    std::string typeName;
    if (SampleTypeName(section, typeName)) section = "type";
    for (const KeyDecl& d : ProfileKeys())
        if (EqualsIgnoreCase(d.section, section) && EqualsIgnoreCase(d.key, key)) return &d;
    return nullptr;
}

namespace {
std::string_view DefaultOf(std::string_view section, std::string_view key, bool gui) {
    const KeyDecl* d = FindKeyDecl(section, key);
    if (!d) return {};
    return gui ? d->guiDefault : d->workerDefault;
}
}  // namespace

std::string ReadWorkerText(const Profile& p, std::string_view section, std::string_view key) {
    return p.ReadText(key, DefaultOf(section, key, false));
}
int64_t ReadWorkerNumber(const Profile& p, std::string_view section, std::string_view key) {
    return p.ReadNumber(key, ParseProfileNumber(DefaultOf(section, key, false)));
}
std::string ReadGuiText(const Profile& p, std::string_view section, std::string_view key) {
    return p.ReadText(key, DefaultOf(section, key, true));
}
int64_t ReadGuiNumber(const Profile& p, std::string_view section, std::string_view key) {
    return p.ReadNumber(key, ParseProfileNumber(DefaultOf(section, key, true)));
}

std::vector<SampleTypeSection> ReadSampleTypeSections(Profile& profile) {
    std::vector<SampleTypeSection> types;
    for (const std::string& group : profile.Groups()) {
        SampleTypeSection t;
        if (!SampleTypeName(group, t.name)) continue;
        t.section = group;
        types.push_back(std::move(t));
    }
    for (SampleTypeSection& t : types) {
        profile.SelectGroup(t.section);
        auto text = [&](std::string_view key) { return ReadWorkerText(profile, "type", key); };
        auto number = [&](std::string_view key) { return ReadWorkerNumber(profile, "type", key); };
        t.active = number("active");
        t.description = text("description");
        t.overrideSuffix = text("override_suffix");
        t.regexEqu = text("regex_equ");
        t.regexNot = text("regex_not");
        t.fileTool = text("file_tool");
        t.timeoutResult = number("timeout_result");
        t.timeoutSample = number("timeout_sample");
        t.timeoutSamplePlus = number("timeout_sample_plus");
        for (const ProfileKey& key : profile.Keys()) {
            if (EqualsIgnoreCase(key.name, "suffix")) t.suffixes.push_back(DecodeEqu(key.value));
            if (EqualsIgnoreCase(key.name, "script")) t.scripts.push_back(DecodeEqu(key.value));
        }
    }
    return types;
}

}  // namespace sandock
