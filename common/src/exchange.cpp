/*
 * Builds and takes apart the names of the files passed between sample, results and agent, and
 * checks the parts that go into them. A result prefix joins an MD5 digest, the machine and a type
 * name; every result file name is that prefix, the separator and a fixed or given name, and
 * Md5OfResultName reads the digest back up to the first separator. The rest reads bracketed result
 * values, derives command keys, substitutes script tokens and cuts a profile down to the groups
 * and keys the agent reads.
 */
#include "sandock/exchange.h"

#include <cctype>

#include "sandock/profile.h"
#include "sandock/profile_keys.h"
#include "sandock/text.h"

namespace sandock::exchange {

// An empty extension leaves the bare name, with no trailing dot. For example, "a" with "exe" gives
// "a.exe".
std::string SampleFileName(std::string_view sampleName, std::string_view extension) {
    std::string out(sampleName);
    if (!extension.empty()) {
        out += '.';
        out += extension;
    }
    return out;
}

// Layout: md5, separator, machine, '+', type name. ResultName then adds a second separator and the
// file's own name.
std::string ResultPrefix(std::string_view md5, std::string_view machine, std::string_view typeName) {
    std::string out(md5);
    out += kSeparator;
    out += machine;
    out += '+';
    out += typeName;
    return out;
}

std::string ResultName(std::string_view prefix, std::string_view name) {
    std::string out(prefix);
    out += kSeparator;
    out += name;
    return out;
}

std::string StartMarkerName(std::string_view prefix) {
    return ResultName(prefix, kStartMarker);
}

std::string ReadyMarkerName(std::string_view prefix) {
    return ResultName(prefix, kReadyMarker);
}

std::string AgentLogName(std::string_view prefix) {
    return ResultName(prefix, kAgentLog);
}

// The suffix is appended directly, with no separator, so the archive sits beside the prefix's
// files rather than among them.
std::string ArchiveName(std::string_view prefix) {
    return std::string(prefix) + std::string(kArchiveSuffix);
}

// dotExtension must carry its own dot, unlike SampleFileName, which adds one.
std::string SampleCopyName(std::string_view prefix, std::string_view dotExtension) {
    return ResultName(prefix, kSampleCopy) + std::string(dotExtension);
}

// Only lowercase hex digits pass, so an uppercase digest is refused here.
bool IsMd5Digest(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A checked name holds no '+' and no separator characters, so it cannot blur the boundaries that
// ResultPrefix draws around it.
bool IsPlainTypeName(std::string_view name) {
    if (name.empty() || name.size() > kMaxTypeName) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-'))
            return false;
    return true;
}

// Without a separator, find yields npos, and the whole name comes back.
std::string Md5OfResultName(std::string_view name) {
    return std::string(name.substr(0, name.find(kSeparator)));
}

// A name that starts with the separator counts as prefixed. Unlike IsMd5Digest, isxdigit also
// accepts uppercase digits here.
bool HasResultPrefix(std::string_view name) {
    constexpr size_t kDigits = 32;
    if (name.starts_with(kSeparator)) return true;
    if (name.size() < kDigits + kSeparator.size() || name.substr(kDigits, kSeparator.size()) != kSeparator)
        return false;
    for (size_t i = 0; i < kDigits; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// packed needs brackets at both ends, but brackets anywhere are dropped from the name. "[x.bin]"
// gives packed with "x.bin"; "x[1].bin" gives unpacked "x1.bin".
ResultFile ReadResultValue(std::string_view value) {
    ResultFile out;
    out.packed = value.size() >= 2 && value.front() == '[' && value.back() == ']';
    for (char c : value)
        if (c != '[' && c != ']') out.name += c;
    return out;
}

// Lowercases the key and keeps at most its first two dot-separated parts, always ending the first
// with a dot. "Cpp.Scan.Depth" gives "cpp.scan"; "Abc" gives "abc.".
std::string CppCommand(std::string_view keyName) {
    const std::string name = ToLowerAscii(std::string(keyName));
    const size_t dot1 = name.find('.');
    std::string command = name.substr(0, dot1) + ".";
    if (dot1 != std::string::npos) {
        const size_t dot2 = name.find('.', dot1 + 1);
        command += name.substr(dot1 + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot1 - 1);
    }
    return command;
}

// Each pass also scans text inserted by the earlier ones. "%samplesource%" never contains
// "%sample%", so replacing the shorter token first leaves the longer one intact.
std::string ReplaceScriptTokens(std::string_view script, const ScriptTokens& tokens) {
    std::string s = ReplaceAllIgnoreCase(script, "%md5%", tokens.md5);
    s = ReplaceAllIgnoreCase(s, "%sample%", tokens.resultPrefix);
    s = ReplaceAllIgnoreCase(s, "%samplesource%", tokens.sampleSource);
    return ReplaceAllIgnoreCase(s, "%results%", tokens.resultsDirectory);
}

// Keeps the cpp section whole. Sample-type, general and status groups keep only the keys declared
// with kAgentReads. A kept group's header is written even if none of its keys survive.
std::string GuestProfile(std::string_view profileText) {
    Profile profile;
    profile.OpenText(profileText);
    std::string out;
    for (const std::string& group : profile.Groups()) {
        if (group.empty()) continue;  // lines before the first header: nobody's
        std::string typeName;
        const bool cpp = EqualsIgnoreCase(group, keys::kCppSection);
        const bool wanted = cpp || SampleTypeName(group, typeName) ||
                            EqualsIgnoreCase(group, keys::kGeneralSection) ||
                            EqualsIgnoreCase(group, keys::kStatusSection);
        if (!wanted) continue;
        profile.SelectGroup(group);
        out += "[" + group + "]\n";
        for (const ProfileKey& key : profile.Keys()) {
            const KeyDecl* decl = FindKeyDecl(group, key.name);
            if (!cpp && !(decl && (decl->readers & kAgentReads))) continue;
            AppendKeyLine(out, key.name, key.value);
        }
    }
    return out;
}

}  // namespace sandock::exchange
