// The agent's own settings file: the FTP server and user, kept between runs.
#include "sandock/agent/agent.h"
#include "sandock/profile.h"
#include "sandock/text.h"

namespace sandock::agent {

void LoadSettings(Platform& p, const std::string& path, AgentSettings& settings) {
    // The empty file only marks where the settings go; an unreadable or missing one gives the defaults.
    if (!p.Exists(path)) (void)p.WriteBytes(path, "");
    std::string text;
    (void)p.ReadBytes(path, text);
    Profile prof;
    prof.OpenText(text);
    if (prof.SelectGroup("FTP")) {
        settings.server = prof.ReadText("server", kDefaultServer);
        settings.user = prof.ReadText("user", kDefaultUser);
    } else {
        settings.server = std::string(kDefaultServer);
        settings.user = std::string(kDefaultUser);
    }
}

bool SaveSettings(Platform& p, const std::string& path, const AgentSettings& settings) {
    std::string text;
    (void)p.ReadBytes(path, text);  // a missing file is written anew with the two keys
    Profile prof;
    prof.OpenText(text);
    prof.SelectGroup("FTP");
    prof.WriteText("server", settings.server);
    prof.WriteText("user", settings.user);
    return p.WriteBytes(path, ReplaceAll(prof.Serialize(), "\n", kCrLf));
}

}  // namespace sandock::agent
