// The profile dialect on any bytes: parsing never fails, and what a rewrite writes reads back the same
// (groups, keys, values) and rewrites to the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/profile.h"

namespace {

struct Snapshot {
    std::vector<std::string> groups;
    std::vector<std::vector<sandock::ProfileKey>> keys;  // unnamed group first, then per header
};

Snapshot Take(sandock::Profile& p) {
    Snapshot s;
    s.groups = p.Groups();
    p.SelectGroup("");
    s.keys.push_back(p.Keys());
    // Keys() of a name reaches the first group of that name, as every reader does.
    for (const std::string& g : s.groups) {
        p.SelectGroup(g);
        s.keys.push_back(p.Keys());
    }
    return s;
}

bool Same(const Snapshot& a, const Snapshot& b) {
    if (a.groups != b.groups || a.keys.size() != b.keys.size()) return false;
    for (size_t i = 0; i < a.keys.size(); ++i) {
        if (a.keys[i].size() != b.keys[i].size()) return false;
        for (size_t k = 0; k < a.keys[i].size(); ++k)
            if (a.keys[i][k].name != b.keys[i][k].name || a.keys[i][k].value != b.keys[i][k].value)
                return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    sandock::Profile first;
    first.OpenText(text);
    const Snapshot before = Take(first);
    const std::string written = first.Serialize();

    sandock::Profile second;
    second.OpenText(written);
    if (!Same(before, Take(second))) std::abort();    // a rewrite changed what readers see
    if (second.Serialize() != written) std::abort();  // rewriting is not stable

    // A key written into the first group reads back from the rewritten text as written, trimmed.
    if (!before.groups.empty()) {
        first.SelectGroup(before.groups.front());
        first.WriteText("fuzzkey", "  v=1 ");
        sandock::Profile third;
        third.OpenText(first.Serialize());
        third.SelectGroup(before.groups.front());
        if (third.ReadText("fuzzkey", "") != "v=1") std::abort();
    }
    // {equ} round trip for texts that do not hold the token.
    if (text.find("{equ}") == std::string_view::npos && sandock::DecodeEqu(sandock::EncodeEqu(text)) != text)
        std::abort();
    return 0;
}
