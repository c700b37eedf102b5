/*
 * Collects the result names declared in the profile's kCppSection group and finds which of them
 * are not yet regular files in the exchange directory under the analysis's prefix.
 */
#include "sandock/worker/monitoring.h"

#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/text.h"

namespace sandock::worker {

std::vector<std::string> LoadExpectedResults(Profile& profile) {
    std::vector<std::string> names;
    profile.SelectGroup(keys::kCppSection);
    for (const ProfileKey& key : profile.Keys()) {
        if (key.name != keys::kCppResult.key) continue;
        // Only keys whose name equals kCppResult.key exactly are used. Brackets are removed
        // anywhere in the decoded value, so "[a.log]" gives "a.log", and names left empty are
        // dropped.
        std::string name = ReplaceAll(ReplaceAll(DecodeEqu(key.value), "[", ""), "]", "");
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

std::vector<std::string> MissingResults(const std::string& exchangeDirectory, const std::string& prefix,
                                        const std::vector<std::string>& expected) {
    std::vector<std::string> missing;
    for (const std::string& name : expected) {
        // A path that exists but is not a regular file counts as missing.
        const std::string path = exchangeDirectory + exchange::ResultName(prefix, name);
        if (!IsRegularFile(path)) missing.push_back(name);
    }
    return missing;
}

}  // namespace sandock::worker
