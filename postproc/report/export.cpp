// MISP events and STIX 2.1 bundles of one analysis. Every text that came from the guest (indicator
// values, finding texts, names) goes into a JSON string through nlohmann-json, with bytes that are not
// UTF-8 replaced; identifiers are UUIDv5 of what they name, so they stay the same from one export to
// the next.
#include "export.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "sandock/exchange.h"
#include "sandock/postproc/sample_address.h"
#include "sandock/text.h"
#include "sandock/version.h"

namespace sandock::report {
namespace {

using Json = nlohmann::ordered_json;
using postproc::Indicator;

// Sandock's own namespace for the identifiers it names; the STIX one for cyber observables is the
// standard's, so the same domain gets the same identifier from any producer.
constexpr std::string_view kSandockNamespace = "781c1468-11e7-4c94-96ed-c20ba442f43a";
constexpr std::string_view kStixObservableNamespace = "00abedb4-aa42-466c-9c01-fed23315a9b7";

// The MISP object templates used, with the versions they are written for.
struct Template {
    const char* name;
    const char* metaCategory;
    const char* uuid;
    const char* version;
};
constexpr Template kFileTemplate{"file", "file", "688c46fb-5edb-40a3-8273-1af7923e2215", "23"};
constexpr Template kSandboxTemplate{"sandbox-report", "misc", "4d3fffd2-cd07-4357-96e0-a51c988faaef", "2"};
constexpr Template kSignatureTemplate{"sb-signature", "misc", "984c5c39-be7f-4e1e-b034-d3213bac51cb", "1"};
constexpr Template kProcessTemplate{"process", "misc", "02aeef94-ac23-455c-addb-731757ceafb5", "7"};
constexpr Template kYaraTemplate{"yara", "misc", "b5acf82e-ecca-4868-82fe-9dbdf4d808c3", "6"};

// Serialises with ensure_ascii off, so UTF-8 text stays as it is, while the replace handler puts
// U+FFFD in place of invalid bytes instead of throwing; an indent of -1 gives one compact line, 2
// the readable layout.
std::string Dump(const Json& j, int indent = -1) {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// True only for exactly length characters, each a digit or a lowercase a to f, so an uppercase MD5
// in the sample's name is not taken as one.
bool IsHex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Two lowercase hex digits per byte, high nibble first: the byte 0x3c gives "3c".
std::string HexOf(const unsigned char* bytes, unsigned size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// The last part of a Windows or POSIX path.
std::string_view BaseName(std::string_view path) {
    // Whichever separator comes last wins, so "C:\dir/a.exe" and "/tmp/a.exe" both give "a.exe"; a
    // path without a separator is returned whole, and one ending in a separator gives an empty
    // view.
    std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// "2010-03-07T14:05:09.000Z": STIX wants its timestamps to the millisecond.
std::string StixTime(int64_t unixSeconds) {
    std::string t = IsoUtc(unixSeconds);
    // Only the plain 20-character form "YYYY-MM-DDTHH:MM:SSZ" is changed, with ".000" put in
    // before the final Z at index 19; any other form from IsoUtc passes unchanged.
    if (t.size() == 20 && t.back() == 'Z') t.insert(19, ".000");
    return t;
}

// Level::kNone, Level::kOther and any level not listed give "none".
std::string LevelWord(Level level) {
    switch (level) {
        case Level::kSerious:
            return "serious";
        case Level::kNoteworthy:
            return "noteworthy";
        case Level::kInformation:
            return "information";
        default:
            return "none";
    }
}

// A sample counts as not monitored only when it has no finding of a real level and some results
// are missing; with findings, missing results do not change the verdict.
bool NotMonitored(const Sample& s) {
    return (s.highest == Level::kNone || s.highest == Level::kOther) && !s.missingResults.empty();
}

// What a reader of either format sees as the verdict.
std::string Verdict(const Sample& s) {
    // The not-monitored check comes before the level, so an analysis with nothing found and
    // results missing is not reported as "no findings".
    if (NotMonitored(s)) return "not monitored";
    switch (s.highest) {
        case Level::kSerious:
            return "serious findings";
        case Level::kNoteworthy:
            return "noteworthy findings";
        case Level::kInformation:
            return "information only";
        default:
            return "no findings";
    }
}

// A registry value's indicator ("KEY => DATA" or "KEY"), the key's own " => " given back.
struct RegistryValue {
    std::string key;  // with the value's name, as Process Monitor writes it
    std::string data;
    bool hasData = false;
};
// Splits at the first " => " only, so "K => a => b" gives the key "K" and the data "a => b";
// without a separator the whole value is the key and hasData stays false.
RegistryValue SplitRegistryValue(std::string_view value) {
    RegistryValue r;
    std::size_t sep = value.find(" => ");
    r.key = ReplaceAll(value.substr(0, sep), " =\\x3e ", " => ");
    if (sep != std::string_view::npos) {
        r.hasData = true;
        r.data = std::string(value.substr(sep + 4));
    }
    return r;
}

// The host of a web address ("http://host:port/path" gives "host").
std::string_view UrlHost(std::string_view url) {
    // Text without "://" has no host and gives an empty view.
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (!url.empty() && url.front() == '[') return url.substr(1, url.find(']') - 1);
    // Otherwise the port is cut off at the first ':'.
    return url.substr(0, url.find(':'));
}

bool IsNetworkKind(std::string_view kind) {
    return kind == "domain" || kind == "ip" || kind == "url";
}

bool IsAddress(const std::string& text) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// A host name as DNS writes it: labels of letters, digits, "-" and "_" (1 to 63 each), at least two.
bool IsHostName(std::string_view name) {
    // Names over 253 characters, or without any dot, are turned down before the labels are walked.
    if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            // An empty label, from a leading dot or two dots in a row, fails.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok || ++label > 63) return false;
    }
    // A trailing dot leaves label at 0 and fails too: "example.com" passes, while "example.com."
    // and "localhost" do not.
    return label > 0;
}

bool IsWebAddress(std::string_view url) {
    std::size_t scheme = url.find("://");
    // The scheme must be non-empty, start with a letter and hold only letters, digits, '+', '-'
    // and '.', as in "http" or "svn+ssh".
    if (scheme == std::string_view::npos || scheme == 0) return false;
    if (!((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) return false;
    for (char c : url.substr(0, scheme)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    if (UrlHost(url).empty()) return false;
    // Any space, control byte or DEL anywhere turns it down; bytes above 0x7f pass.
    return std::none_of(url.begin(), url.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// Whether the value has the form its kind promises: an address, a host name, a web address. What a
// plug-in printed otherwise (a hostile listing can make it print anything) is no such indicator and is
// not exported as one.
bool HasFormOfKind(const Indicator& i) {
    if (i.value.empty()) return false;
    if (i.kind == "ip") return IsAddress(i.value);
    if (i.kind == "domain") return IsHostName(i.value);
    if (i.kind == "url") return IsWebAddress(i.value);
    // Kinds other than ip, domain and url only need a non-empty value.
    return true;
}

}  // namespace

// Feeds each piece of the sample's copy to MD5, SHA-1 and SHA-256 at once, so the copy is read a
// single time; on any failure, including a copy not read whole, the result is an empty SampleCopy
// with read false.
SampleCopy HashSampleCopy(const std::string& resultsDir, const postproc::Listing& results,
                          const std::string& logName, std::chrono::milliseconds deadline) {
    SampleCopy copy;
    std::array<EVP_MD_CTX*, 3> contexts{EVP_MD_CTX_new(), EVP_MD_CTX_new(), EVP_MD_CTX_new()};
    const std::array<const EVP_MD*, 3> digests{EVP_md5(), EVP_sha1(), EVP_sha256()};
    bool ready = true;
    for (std::size_t i = 0; i < 3; ++i)
        ready = ready && contexts[i] && EVP_DigestInit_ex(contexts[i], digests[i], nullptr) == 1;
    int64_t size = 0;
    if (ready) {
        bool whole =
            postproc::ReadSampleCopy(resultsDir, results, logName, deadline, [&](std::string_view piece) {
                size += static_cast<int64_t>(piece.size());
                for (auto* c : contexts)
                    ready = EVP_DigestUpdate(c, piece.data(), piece.size()) == 1 && ready;
            });
        // Hashes are only finalised when ReadSampleCopy reported the whole copy and every update
        // succeeded.
        if (whole && ready) {
            std::array<std::string*, 3> out{&copy.md5, &copy.sha1, &copy.sha256};
            copy.read = true;
            for (std::size_t i = 0; i < 3; ++i) {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned length = 0;
                // Every Final is called even after one fails; read then ends false and the copy is
                // cleared below.
                copy.read = copy.read && EVP_DigestFinal_ex(contexts[i], digest, &length) == 1;
                *out[i] = HexOf(digest, length);
            }
            copy.size = size;
        }
    }
    // EVP_MD_CTX_free accepts null, so contexts whose allocation failed need no check of their
    // own.
    for (auto* c : contexts) EVP_MD_CTX_free(c);
    // Clearing here means a partly filled copy is never returned: read true means all three hashes
    // and the size are set.
    if (!copy.read) copy = SampleCopy{};
    return copy;
}

// The result keeps the addresses of run and sample, so both must outlive it; the indicators come
// from the plug-ins' results, and the hashes from the sample's copy read under the unzip deadline.
ExportAnalysis AnalysisForExport(const Run& run, const Sample& sample,
                                 const std::vector<std::string>& plugins, const postproc::Listing& results,
                                 const postproc::RunOptions& options, const postproc::LineSink& warn) {
    ExportAnalysis a;
    a.run = &run;
    a.sample = &sample;
    a.indicators = postproc::IndicatorsOfAnalysis(run.resultsDir, results, sample.log, plugins, options,
                                                  "sandock-report", warn)
                       .indicators;
    a.copy = HashSampleCopy(run.resultsDir, results, sample.log, options.deadlines.unzip);
    return a;
}

// error must be non-null, since it is written on both failures; values added before a read error
// stay in the list.
bool AllowList::Load(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the allow-list " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // After trimming, blank lines and lines starting with '#' are skipped; a '#' later in a
        // line is part of the value.
        std::string value = TrimChars(line, " \t\r");
        if (value.empty() || value[0] == '#') continue;
        Add(value);
    }
    // bad() and not fail(): getline sets failbit at the normal end of the file, which is no error.
    if (in.bad()) {
        *error = "cannot read the allow-list " + path;
        return false;
    }
    return true;
}

void AllowList::Add(std::string_view value) {
    // Entries are stored lowercased (ASCII only) and every lookup lowercases too, so matches
    // ignore ASCII case.
    values_.insert(ToLowerAscii(value));
}

bool AllowList::HostListed(std::string_view host) const {
    std::string h = ToLowerAscii(host);
    // The host itself, or any domain it lies under.
    for (std::size_t dot = 0; dot != std::string::npos; dot = h.find('.', dot + 1)) {
        // Each suffix after a dot is tried: "a.b.example.com" checks itself, then "b.example.com",
        // "example.com" and "com", so listing "example.com" also lets through all names under it.
        if (values_.count(dot == 0 ? h : h.substr(dot + 1))) return true;
    }
    return false;
}

// An empty list returns at once without lowercasing anything.
bool AllowList::Allows(const Indicator& indicator) const {
    if (values_.empty()) return false;
    // Every kind matches on its whole value; domains and URLs also match when their host lies
    // under a listed domain, while IP addresses and other kinds need the exact value.
    if (values_.count(ToLowerAscii(indicator.value))) return true;
    if (indicator.kind == "domain") return HostListed(indicator.value);
    if (indicator.kind == "url") return HostListed(UrlHost(indicator.value));
    return false;
}

// Only these lowercase spellings are accepted, so "AMBER" or "tlp:amber" are not.
bool IsTlpLevel(std::string_view level) {
    for (const char* known : {"clear", "white", "green", "amber", "amber+strict", "red"})
        if (level == known) return true;
    return false;
}

// Gives an empty name for an empty md5 or type, a '/', a control character or a leading '.';
// otherwise "MD5+TYPE.json".
std::string ExportFileName(const Sample& sample) {
    std::string name = sample.md5 + "+" + sample.type;
    if (sample.md5.empty() || sample.type.empty() || name.find('/') != std::string::npos ||
        HasControlCharacters(name) || name.front() == '.')
        return "";
    return name + ".json";
}

// Name-based UUID version 5: SHA-1 of the namespace's 16 bytes followed by the name, with the
// first 16 digest bytes, version and variant bits set, written in the 8-4-4-4-12 grouping.
std::string Uuid5(std::string_view namespaceUuid, std::string_view name) {
    // The namespace's 16 bytes, then the name, through SHA-1.
    std::string input;
    std::string hexDigits;
    for (char c : namespaceUuid)
        if (c != '-') hexDigits += c;
    // With the dashes dropped, each pair of hex digits becomes one byte, and no more than 16 bytes
    // are taken.
    for (std::size_t i = 0; i + 1 < hexDigits.size() && input.size() < 16; i += 2)
        input += static_cast<char>(std::stoi(hexDigits.substr(i, 2), nullptr, 16));
    input.append(name);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // SHA-1 gives 20 bytes, and only the first 16 go into the UUID.
    std::string hex = HexOf(digest, 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20, 12);
}

namespace {

// What both formats take of an analysis: the indicators the allow-list lets through, the findings
// that name nothing it lists, and the sample's facts.
struct Facts {
    std::string key;  // MD5 + "+" + TYPE: what the identifiers of the analysis are named by
    std::string md5;  // of the copy when it was read, else the one of the name (when it is one)
    // The base name of the original path, empty when there was none.
    std::string fileName;
    std::vector<Indicator> indicators;
    std::vector<const Finding*> findings;  // without repeats of one plug-in's line
};

// Both exporters call this, so the allow-list and the form checks are applied in one place for
// MISP and STIX alike.
Facts GatherFacts(const ExportAnalysis& a, const ExportOptions& o) {
    Facts f;
    const Sample& s = *a.sample;
    f.key = s.md5 + "+" + s.type;
    // An MD5 from the sample's name is only used when it is 32 lowercase hex digits; otherwise md5
    // stays empty and no MD5 is exported.
    f.md5 = a.copy.read ? a.copy.md5 : (IsHex(s.md5, 32) ? s.md5 : "");
    f.fileName = std::string(BaseName(s.originalPath));
    for (const auto& i : a.indicators)
        if (HasFormOfKind(i) && !o.allowList.Allows(i)) f.indicators.push_back(i);
    // The sample's own address joins the indicators as a url, under the same form check and
    // allow-list; an empty address fails the form check.
    const Indicator address{"url", s.address};
    if (HasFormOfKind(address) && !o.allowList.Allows(address)) f.indicators.push_back(address);
    // Sorting and unique rely on Indicator's ordering and equality; repeats from several plug-ins
    // and the address collapse here.
    std::sort(f.indicators.begin(), f.indicators.end());
    f.indicators.erase(std::unique(f.indicators.begin(), f.indicators.end()), f.indicators.end());
    // A finding quoting a value that was kept back would export it all the same.
    std::vector<std::string_view> keptBack;
    // Built from the unfiltered indicators and matched as plain substrings, so a finding that
    // mentions a listed domain anywhere in its text is dropped.
    for (const auto& i : a.indicators)
        if (o.allowList.Allows(i)) keptBack.push_back(i.value);
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& finding : s.findings) {
        // Only the first finding for each (plug-in, line) pair counts; later repeats are skipped
        // even if their text differs.
        if (!seen.emplace(finding.plugin, finding.line).second) continue;
        if (std::none_of(keptBack.begin(), keptBack.end(),
                         [&](std::string_view v) { return finding.text.find(v) != std::string::npos; }))
            f.findings.push_back(&finding);
    }
    return f;
}

// Builds one MISP event: the facts are gathered once in the constructor, and Text turns them into
// the event, either in full or cut to fit the small limit.
class MispEvent {
  public:
    MispEvent(const ExportAnalysis& a, const ExportOptions& o) : a_(a), o_(o), f_(GatherFacts(a, o)) {
        // A negative log time is raised to 0 for the timestamp that every attribute and object
        // shares.
        timestamp_ = std::to_string(std::max<int64_t>(0, a.sample->logTime));
    }

    std::string Text() {
        const Sample& s = *a_.sample;
        Json event;
        event["uuid"] = Uuid("event");
        // The file name comes first, then the sample's address; with neither, the MD5 stands
        // alone: "Sandock analysis of a.exe (MD5, exe): serious findings" against "Sandock
        // analysis of MD5 (exe): no findings".
        const std::string named = !f_.fileName.empty() ? f_.fileName : s.address;
        event["info"] = "Sandock analysis of " +
                        (named.empty() ? s.md5 + " (" : named + " (" + s.md5 + ", ") + s.type +
                        "): " + Verdict(s);
        // The first 10 characters of the ISO time, its YYYY-MM-DD date.
        event["date"] = IsoUtc(s.logTime).substr(0, 10);
        event["timestamp"] = timestamp_;
        event["published"] = false;
        event["analysis"] = "2";  // completed
        // Serious gives 1, noteworthy 2, information 3, and any other level 4.
        event["threat_level_id"] = s.highest == Level::kSerious       ? "1"
                                   : s.highest == Level::kNoteworthy  ? "2"
                                   : s.highest == Level::kInformation ? "3"
                                                                      : "4";
        event["distribution"] = "0";  // the operator's organisation until someone decides otherwise
        Json tags = Json::array();
        // As in the verdict, not monitored takes the place of the level word in the tag.
        tags.push_back({{"name", "sandock:level=\"" +
                                     (NotMonitored(s) ? "not-monitored" : LevelWord(s.highest)) + "\""}});
        // An empty tlp option adds no tag.
        if (!o_.tlp.empty()) tags.push_back({{"name", "tlp:" + o_.tlp}});
        event["Tag"] = std::move(tags);
        event["Attribute"] = Json::array();
        event["Object"] = Json::array();
        // The file and sandbox objects go in before the limit is applied, so the small event
        // always keeps them.
        event["Object"].push_back(FileObject());
        event["Object"].push_back(SandboxObject());

        // Everything else, in the order the small event gives it room: rules, serious findings,
        // network indicators; then the rest of the full event.
        std::vector<std::pair<bool, Json>> items;  // (is an object, item)
        // Each item carries whether it belongs under "Object" or "Attribute", so one list keeps
        // the priority order across both.
        for (const auto& i : f_.indicators)
            if (i.kind == "yara") items.emplace_back(true, YaraObject(i.value));
        for (const Finding* finding : f_.findings)
            if (finding->level == Level::kSerious) items.emplace_back(true, SignatureObject(*finding));
        for (const auto& i : f_.indicators)
            if (IsNetworkKind(i.kind)) items.emplace_back(false, IndicatorAttribute(i));
        // Non-serious findings and the other indicator kinds only go into the full event; process
        // indicators become objects, all the rest attributes.
        if (!o_.small) {
            for (const Finding* finding : f_.findings)
                if (finding->level != Level::kSerious) items.emplace_back(true, SignatureObject(*finding));
            for (const auto& i : f_.indicators) {
                if (i.kind == "yara" || IsNetworkKind(i.kind)) continue;
                if (i.kind == "process") {
                    items.emplace_back(true, ProcessObject(i.value));
                } else {
                    items.emplace_back(false, IndicatorAttribute(i));
                }
            }
        }
        // The event is copied into the wrapper, and the items are added to that copy.
        Json wrapped = {{"Event", event}};
        if (!o_.small) {
            // The full event takes every item and is indented for reading.
            for (auto& [object, item] : items)
                wrapped["Event"][object ? "Object" : "Attribute"].push_back(std::move(item));
            return Dump(wrapped, 2) + "\n";
        }
        // Room for the note on what was left out, and for the commas between items.
        std::size_t size = Dump(wrapped).size() + 2048;
        std::size_t left = 0;
        for (auto& [object, item] : items) {
            // Each item costs its compact length plus one for the comma.
            std::size_t more = Dump(item).size() + 1;
            // An item that would pass kSmallLimit is counted and skipped, but the walk goes on, so
            // a later smaller item can still fit: with 100 bytes left, a 300-byte rule is left out
            // and a 60-byte domain still goes in.
            if (size + more > kSmallLimit) {
                ++left;
                continue;
            }
            size += more;
            wrapped["Event"][object ? "Object" : "Attribute"].push_back(std::move(item));
        }
        // The note is added only when something was left out, and it carries the count.
        if (left > 0) {
            wrapped["Event"]["Attribute"].push_back(Attribute(
                "comment", "Other",
                std::to_string(left) +
                    " indicators and findings were left out to keep this event under 1 MB; the full "
                    "export of the analysis holds them",
                false, "small/left-out"));
        }
        // The small event is written compact, on one line.
        return Dump(wrapped) + "\n";
    }

  private:
    // Identifiers come from "misp/KEY/what", so the same analysis gets the same UUIDs in every
    // export, and ones different from its STIX identifiers.
    std::string Uuid(std::string_view what) const {
        return Uuid5(kSandockNamespace, "misp/" + f_.key + "/" + std::string(what));
    }

    // uuidName must differ for each attribute of the event, since equal names give equal UUIDs.
    Json Attribute(const std::string& type, const std::string& category, const std::string& value, bool toIds,
                   const std::string& uuidName, const std::string& comment = "") const {
        Json a;
        a["uuid"] = Uuid("attribute/" + uuidName);
        a["type"] = type;
        a["category"] = category;
        a["value"] = value;
        a["to_ids"] = toIds;
        a["distribution"] = "5";  // as the event
        a["timestamp"] = timestamp_;
        a["disable_correlation"] = false;
        a["comment"] = comment;
        return a;
    }

    Json Object(const Template& t, const std::string& uuidName, const std::string& comment = "") const {
        Json o;
        o["uuid"] = Uuid("object/" + uuidName);
        o["name"] = t.name;
        o["meta-category"] = t.metaCategory;
        o["template_uuid"] = t.uuid;
        o["template_version"] = t.version;
        o["distribution"] = "5";
        o["timestamp"] = timestamp_;
        o["comment"] = comment;
        o["Attribute"] = Json::array();
        return o;
    }

    // The attribute's UUID name joins the object's UUID, the relation and the value, so two
    // relations of one object differ whenever the relation or the value does.
    void Relation(Json& object, const std::string& relation, const std::string& type,
                  const std::string& category, const std::string& value, bool toIds = false) const {
        Json a = Attribute(type, category, value, toIds,
                           object["uuid"].get<std::string>() + "/" + relation + "/" + value);
        a["object_relation"] = relation;
        object["Attribute"].push_back(std::move(a));
    }

    // Only what is known goes in: filename and md5 when present, and SHA-1, SHA-256 and size only
    // when the copy was read; to_ids is set per field by its name in the option.
    Json FileObject() const {
        const SampleCopy& c = a_.copy;
        Json o = Object(kFileTemplate, "sample");
        if (!f_.fileName.empty())
            Relation(o, "filename", "filename", "Payload delivery", f_.fileName,
                     o_.toIds.count("filename") > 0);
        if (!f_.md5.empty()) Relation(o, "md5", "md5", "Payload delivery", f_.md5, o_.toIds.count("md5") > 0);
        if (c.read) {
            Relation(o, "sha1", "sha1", "Payload delivery", c.sha1, o_.toIds.count("sha1") > 0);
            Relation(o, "sha256", "sha256", "Payload delivery", c.sha256, o_.toIds.count("sha256") > 0);
            Relation(o, "size-in-bytes", "size-in-bytes", "Other", std::to_string(c.size));
        }
        return o;
    }

    Json SandboxObject() const {
        const Sample& s = *a_.sample;
        Json o = Object(kSandboxTemplate, "sandbox-report");
        Relation(o, "sandbox-type", "text", "Other", "on-premise");
        Relation(o, "on-premise-sandbox", "text", "Other", "sandock");
        // 3 serious, 2 noteworthy, 1 information only, 0 nothing found (or not monitored).
        int score = s.highest == Level::kSerious       ? 3
                    : s.highest == Level::kNoteworthy  ? 2
                    : s.highest == Level::kInformation ? 1
                                                       : 0;
        Relation(o, "score", "text", "External analysis", std::to_string(score));
        // levelCounts is read as serious, noteworthy and information at positions 0 to 2: "serious
        // findings: 2 serious, 0 noteworthy, 5 information findings".
        Relation(o, "results", "text", "External analysis",
                 Verdict(s) + ": " + std::to_string(s.levelCounts[0]) + " serious, " +
                     std::to_string(s.levelCounts[1]) + " noteworthy, " + std::to_string(s.levelCounts[2]) +
                     " information findings");
        // The missing names are joined with ", " and passed through HexEscaped before they go in.
        if (!s.missingResults.empty())
            Relation(o, "results", "text", "External analysis",
                     "results missing, the guest did not send them: " + HexEscaped(Join(s.missingResults)));
        if (!o_.permalinkBase.empty()) {
            std::string base = o_.permalinkBase;
            // A missing slash is added, so "base" and "base/" both give "base/MD5+TYPE".
            if (base.back() != '/') base += '/';
            Relation(o, "permalink", "link", "External analysis", base + f_.key);
        }
        return o;
    }

    static std::string Join(const std::vector<std::string>& names) {
        std::string out;
        // "a, b, c"; an empty list gives "".
        for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
        return out;
    }

    Json SignatureObject(const Finding& finding) const {
        // The object is named by the same (plug-in, line) pair GatherFacts removes repeats by, so
        // each finding gets its own object UUID.
        Json o = Object(kSignatureTemplate, "finding/" + finding.plugin + "/" + finding.line);
        Relation(o, "software", "text", "External analysis", "sandock");
        Relation(o, "signature", "text", "External analysis", finding.text);
        Relation(o, "text", "text", "Other",
                 "level: " + LevelWord(finding.level) + "; plug-in: " + finding.plugin);
        // The level as a tag too, so that MISP's tag filters find it.
        o["Attribute"][1]["Tag"] =
            Json::array({{{"name", "sandock:level=\"" + LevelWord(finding.level) + "\""}}});
        return o;
    }

    Json YaraObject(const std::string& rule) const {
        Json o = Object(kYaraTemplate, "yara/" + rule);
        Relation(o, "yara-rule-name", "text", "Other", rule, o_.toIds.count("yara") > 0);
        return o;
    }

    Json ProcessObject(const std::string& commandLine) const {
        // The UUID comes from the command line, so each distinct command line gives its own
        // object.
        Json o = Object(kProcessTemplate, "process/" + commandLine);
        Relation(o, "command-line", "text", "Other", commandLine, o_.toIds.count("process") > 0);
        return o;
    }

    Json IndicatorAttribute(const Indicator& i) const {
        // The UUID name "kind/value" keeps one attribute for each distinct indicator.
        const bool ids = o_.toIds.count(i.kind) > 0;
        const std::string name = i.kind + "/" + i.value;
        if (i.kind == "domain") return Attribute("domain", "Network activity", i.value, ids, name);
        // IP indicators are exported as destination addresses.
        if (i.kind == "ip") return Attribute("ip-dst", "Network activity", i.value, ids, name);
        if (i.kind == "url") return Attribute("url", "Network activity", i.value, ids, name);
        if (i.kind == "path")
            return Attribute("filename", "Artifacts dropped", i.value, ids, name, "written by the sample");
        if (i.kind == "regkey") {
            RegistryValue r = SplitRegistryValue(i.value);
            // "KEY => DATA" becomes the composite type with the value "KEY|DATA"; without data
            // only the key is given.
            if (r.hasData)
                return Attribute("regkey|value", "Persistence mechanism", r.key + "|" + r.data, ids, name,
                                 "set by the sample");
            return Attribute("regkey", "Persistence mechanism", r.key, ids, name, "set by the sample");
        }
        // Any other kind is kept as plain text, with its kind named in the comment.
        return Attribute("text", "Other", i.value, ids, name, "indicator of the kind \"" + i.kind + "\"");
    }

    const ExportAnalysis& a_;
    const ExportOptions& o_;
    Facts f_;
    std::string timestamp_;
};

// Builds one STIX 2.1 bundle: Text first registers the sample and each indicator as observables
// through Add, then writes the malware-analysis object that refers to them, the observables and
// notes for YARA rules and serious findings.
class StixBundle {
  public:
    StixBundle(const ExportAnalysis& a, const ExportOptions& o) : a_(a), f_(GatherFacts(a, o)) {}

    std::string Text() {
        const Sample& s = *a_.sample;
        // The generation time is raised to the log time when earlier, so modified never comes
        // before created.
        const int64_t generated = std::max(a_.run->generated, s.logTime);
        created_ = StixTime(s.logTime);
        modified_ = StixTime(generated);
        // Identifiers come from "stix/KEY/...", so they repeat between exports and differ from the
        // MISP ones.
        const std::string analysisId = "malware-analysis--" + Uuid("malware-analysis");

        // The sample and observables must be added before the analysis object is built, since it
        // refers to their identifiers; Add fills observables_ along the way.
        std::string sampleId = SampleFile();
        std::vector<std::string> observed;
        for (const auto& i : f_.indicators) {
            std::string id = Observable(i);
            // An indicator without an observable gives an empty identifier and is skipped; an
            // identifier reached twice is listed once.
            if (!id.empty() && std::find(observed.begin(), observed.end(), id) == observed.end())
                observed.push_back(id);
        }

        Json analysis;
        analysis["type"] = "malware-analysis";
        analysis["spec_version"] = "2.1";
        analysis["id"] = analysisId;
        analysis["created"] = created_;
        analysis["modified"] = modified_;
        analysis["product"] = "sandock";
        analysis["version"] = SANDOCK_VERSION;
        // analysis_started is only set when there is an analysis file whose time is not after the
        // log time, so the start never follows the end.
        if (a_.run->hasAnalysisFile && a_.run->analysisTime <= s.logTime)
            analysis["analysis_started"] = StixTime(a_.run->analysisTime);
        // The log time is taken as the end of the analysis.
        analysis["analysis_ended"] = created_;
        // Nothing found is no proof of harmlessness: "benign" is never claimed.
        analysis["result"] = s.highest == Level::kSerious      ? "malicious"
                             : s.highest == Level::kNoteworthy ? "suspicious"
                                                               : "unknown";
        analysis["sample_ref"] = sampleId;
        std::vector<std::string> refs{sampleId};
        refs.insert(refs.end(), observed.begin(), observed.end());
        // The sample comes first in analysis_sco_refs, followed by each observable once, in the
        // order of the indicators.
        analysis["analysis_sco_refs"] = refs;

        Json objects = Json::array();
        objects.push_back(std::move(analysis));
        // Observables come out in identifier order, as the map keeps them, including directories
        // that only files refer to.
        for (auto& [id, object] : observables_) objects.push_back(std::move(object));
        // YARA rules and serious findings become notes referring to both the analysis and the
        // sample; other findings do not appear in the bundle.
        for (const auto& i : f_.indicators)
            if (i.kind == "yara")
                objects.push_back(Note("yara/" + i.value, "YARA rule matched",
                                       "The YARA rule \"" + i.value + "\" matched the sample or its results.",
                                       {analysisId, sampleId}));
        for (const Finding* finding : f_.findings)
            if (finding->level == Level::kSerious)
                objects.push_back(Note("finding/" + finding->plugin + "/" + finding->line,
                                       "Serious finding of " + finding->plugin, finding->text,
                                       {analysisId, sampleId}));
        Json bundle;
        bundle["type"] = "bundle";
        bundle["id"] = "bundle--" + Uuid("bundle");
        bundle["objects"] = std::move(objects);
        return Dump(bundle, 2) + "\n";
    }

  private:
    std::string Uuid(std::string_view what) const {
        return Uuid5(kSandockNamespace, "stix/" + f_.key + "/" + std::string(what));
    }

    // An observable with the standard's identifier: UUIDv5 of its identifying properties in canonical
    // JSON (sorted keys, no blanks). Kept once; returns its identifier.
    std::string Add(const std::string& type, nlohmann::json identifying, const Json& rest = Json::object(),
                    const std::string& ownName = "") {
        // identifying is an nlohmann::json, whose objects keep their keys sorted, so its compact
        // dump is the canonical form: a domain gives {"value":"example.com"}. With ownName the
        // identifier comes from the Sandock namespace instead.
        std::string id =
            type + "--" +
            (ownName.empty()
                 ? Uuid5(kStixObservableNamespace,
                         identifying.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                 : Uuid(ownName));
        // The first object with an identifier is kept; a later call with other rest properties
        // changes nothing.
        if (observables_.count(id)) return id;
        Json o;
        o["type"] = type;
        o["spec_version"] = "2.1";
        o["id"] = id;
        for (auto& [k, v] : identifying.items())
            o[k] = Json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        // The rest properties, such as the size, take no part in the identifier.
        for (auto& [k, v] : rest.items()) o[k] = v;
        observables_.emplace(id, std::move(o));
        return id;
    }

    std::string SampleFile() {
        const SampleCopy& c = a_.copy;
        // Hashes and name identify the file; the size goes only into the rest.
        nlohmann::json id = nlohmann::json::object();
        nlohmann::json hashes = nlohmann::json::object();
        if (!f_.md5.empty()) hashes["MD5"] = f_.md5;
        if (c.read) {
            hashes["SHA-1"] = c.sha1;
            hashes["SHA-256"] = c.sha256;
        }
        if (!hashes.empty()) id["hashes"] = hashes;
        if (!f_.fileName.empty()) id["name"] = f_.fileName;
        Json rest = Json::object();
        if (c.read) rest["size"] = c.size;
        // A copy known by neither: named for the analysis, so that the sample still has its object.
        if (id.empty()) return Add("file", {{"name", f_.key}}, rest);
        return Add("file", id, rest);
    }

    std::string Observable(const Indicator& i) {
        if (i.kind == "domain") return Add("domain-name", {{"value", i.value}});
        if (i.kind == "url") return Add("url", {{"value", i.value}});
        // IPv4 text never holds a ':', so a colon marks IPv6.
        if (i.kind == "ip")
            return Add(i.value.find(':') != std::string::npos ? "ipv6-addr" : "ipv4-addr",
                       {{"value", i.value}});
        if (i.kind == "path") {
            // Only the backslash separates here: "C:\dir\a.exe" gives a file "a.exe" in the
            // directory "C:\dir", while a POSIX path stays one name; a path whose only backslash
            // comes first gets no directory.
            std::string_view path = i.value;
            std::size_t cut = path.find_last_of('\\');
            nlohmann::json id = {
                {"name", std::string(cut == std::string_view::npos ? path : path.substr(cut + 1))}};
            if (cut != std::string_view::npos && cut > 0)
                id["parent_directory_ref"] = Add("directory", {{"path", std::string(path.substr(0, cut))}});
            // parent_directory_ref is part of the identifying JSON, so one name in two directories
            // gives two files.
            return Add("file", id);
        }
        if (i.kind == "regkey") {
            RegistryValue r = SplitRegistryValue(i.value);
            // After the last backslash comes the value's name, before it the key:
            // "HKLM\Software\Run\Foo => x" gives the key "HKEY_LOCAL_MACHINE\Software\Run" with
            // the value "Foo" and the data "x".
            std::size_t cut = r.key.find_last_of('\\');
            std::string key = ExpandHive(cut == std::string::npos ? r.key : r.key.substr(0, cut));
            // A key whose hive is not recognised gives no observable.
            if (key.empty()) return "";
            nlohmann::json id = {{"key", key}};
            if (cut != std::string::npos) {
                nlohmann::json value = {{"name", r.key.substr(cut + 1)}};
                if (r.hasData) value["data"] = r.data;
                id["values"] = nlohmann::json::array({value});
            }
            return Add("windows-registry-key", id);
        }
        if (i.kind == "process") {
            // A process has no identifying properties in the standard: named for the analysis and its
            // command line, so it keeps its identifier from one export to the next.
            return Add("process", {{"command_line", i.value}}, Json::object(), "process/" + i.value);
        }
        return "";
    }

    // The standard wants the hive written out in full; empty when the key names none.
    static std::string ExpandHive(const std::string& key) {
        static const std::map<std::string, std::string> kHives = {{"HKLM", "HKEY_LOCAL_MACHINE"},
                                                                  {"HKCU", "HKEY_CURRENT_USER"},
                                                                  {"HKCR", "HKEY_CLASSES_ROOT"},
                                                                  {"HKU", "HKEY_USERS"},
                                                                  {"HKCC", "HKEY_CURRENT_CONFIG"}};
        std::size_t cut = key.find('\\');
        // The hive is the part before the first backslash, compared in uppercase, so "hkcu\x"
        // becomes "HKEY_CURRENT_USER\x".
        std::string hive = key.substr(0, cut);
        for (char& c : hive) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        auto found = kHives.find(hive);
        if (found == kHives.end()) {
            // Written out already, or no hive at all (nothing a registry could hold).
            for (const auto& [shortName, full] : kHives)
                if (hive == full) return full + (cut == std::string::npos ? "" : key.substr(cut));
            return "";
        }
        return found->second + (cut == std::string::npos ? "" : key.substr(cut));
    }

    // A note's identifier comes from its name, so it stays the same as long as the rule or finding
    // it is about does.
    Json Note(const std::string& name, const std::string& abstract, const std::string& content,
              const std::vector<std::string>& refs) const {
        Json n;
        n["type"] = "note";
        n["spec_version"] = "2.1";
        n["id"] = "note--" + Uuid("note/" + name);
        n["created"] = created_;
        n["modified"] = modified_;
        n["abstract"] = abstract;
        n["content"] = content;
        n["object_refs"] = refs;
        return n;
    }

    const ExportAnalysis& a_;
    Facts f_;
    std::string created_, modified_;
    std::map<std::string, Json> observables_;  // by identifier
};

}  // namespace

// Both entry points build a new exporter for each call, which borrows the analysis and options
// only while Text runs.
std::string MispEventJson(const ExportAnalysis& analysis, const ExportOptions& options) {
    return MispEvent(analysis, options).Text();
}

std::string StixBundleJson(const ExportAnalysis& analysis, const ExportOptions& options) {
    return StixBundle(analysis, options).Text();
}

}  // namespace sandock::report
