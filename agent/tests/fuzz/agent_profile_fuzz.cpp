// The agent's reading of its profile copy on any bytes: it never fails, its result is consistent, and
// a copy rewritten by the shared profile code (as the GUI and the worker write it) reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sandock/agent/agent.h"
#include "sandock/profile.h"

namespace {

using sandock::agent::AgentProfile;

bool Same(const AgentProfile& a, const AgentProfile& b) {
    if (a.toolFiles != b.toolFiles || a.resultFiles != b.resultFiles || a.beforeActions != b.beforeActions ||
        a.afterActions != b.afterActions || a.warnings != b.warnings || a.sampleName != b.sampleName ||
        a.suffix != b.suffix || a.typeName != b.typeName || a.vmno != b.vmno ||
        a.sampleFile != b.sampleFile || a.selected != b.selected || a.types.size() != b.types.size())
        return false;
    for (size_t i = 0; i < a.types.size(); ++i) {
        if (a.types[i].id != b.types[i].id || a.types[i].script != b.types[i].script ||
            a.types[i].timeoutSample != b.types[i].timeoutSample ||
            a.types[i].timeoutSamplePlus != b.types[i].timeoutSamplePlus)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const AgentProfile prof = sandock::agent::ParseAgentProfile(text, "C:\\sandock");

    // A selected type exactly when there are types.
    if (prof.types.empty() != (prof.selected == -1)) std::abort();
    if (prof.selected >= static_cast<int>(prof.types.size())) std::abort();
    if (prof.sampleFile != (prof.suffix.empty() ? prof.sampleName : prof.sampleName + "." + prof.suffix))
        std::abort();
    for (const std::string& r : prof.resultFiles)
        if (r.find_first_of("[]") != std::string::npos) std::abort();
    if (!prof.dotExtension.empty() && prof.dotExtension != "." + prof.extension) std::abort();

    sandock::Profile p;
    p.OpenText(text);
    const AgentProfile again = sandock::agent::ParseAgentProfile(p.Serialize(), "C:\\sandock");
    if (!Same(prof, again)) std::abort();
    return 0;
}
