// One analysis for threat-intelligence tools: a MISP event (MISP core format) and a STIX 2.1 bundle,
// each as the JSON text of one file. Identifiers are name-based (UUIDv5), so exporting the same
// analysis again, after a re-analysis too, gives the same identifiers for the same indicators and a
// tool that imports it updates what it has instead of adding a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"
#include "sandock/postproc/indicators.h"
#include "sandock/postproc/plugins.h"
#include "sandock/postproc/result_listing.h"

namespace sandock::report {

// The sample copy the guest sent back, as the archive holds it (or as filed unpacked).
struct SampleCopy {
    bool read = false;  // hashes and size are those of the whole copy
    std::string md5, sha1, sha256;
    int64_t size = -1;
};

// Reads the sample copy of the analysis whose log file is logName (through unzip, under the deadline)
// and hashes it. Unread when there is none or it could not be read whole.
SampleCopy HashSampleCopy(const std::string& resultsDir, const postproc::Listing& results,
                          const std::string& logName, std::chrono::milliseconds deadline);

// The values never exported: one a line, blank lines and lines starting with "#" ignored, compared
// without regard to ASCII case. A host name also keeps out the names below it and web addresses on it.
class AllowList {
  public:
    // False (with the cause in *error) when the file cannot be read.
    bool Load(const std::string& path, std::string* error);
    void Add(std::string_view value);
    bool Allows(const postproc::Indicator& indicator) const;  // true: never exported

  private:
    bool HostListed(std::string_view host) const;
    std::set<std::string> values_;  // lower-cased
};

struct ExportOptions {
    std::string permalinkBase;  // the analysis's permalink is this + "/" + MD5 + "+" + TYPE; empty: none
    std::string tlp;  // "" or a TLP level ("clear", "white", "green", "amber", "amber+strict", "red")
    // The indicator kinds whose MISP attributes are marked for detection (to_ids): by default the
    // network ones and the sample's hashes, never local paths, registry values or command lines.
    std::set<std::string> toIds = {"domain", "ip", "url", "md5", "sha1", "sha256"};
    AllowList allowList;
    bool small =
        false;  // MISP: network indicators, hashes, YARA rules and serious findings, under kSmallLimit
};

// The small MISP event stays below this size, whatever the analysis held.
inline constexpr std::size_t kSmallLimit = 1000 * 1000;

// The TLP levels --tlp takes.
bool IsTlpLevel(std::string_view level);

// What is exported of one analysis.
struct ExportAnalysis {
    const Run* run = nullptr;
    const Sample* sample = nullptr;
    SampleCopy copy;
    std::vector<postproc::Indicator> indicators;  // as IndicatorsOfAnalysis gives them
};

// Gathers what is exported of one sample of a collected run: the indicators of the plug-ins (full
// paths) in indicator mode and the sample copy's hashes. results is the listing of run.resultsDir.
ExportAnalysis AnalysisForExport(const Run& run, const Sample& sample,
                                 const std::vector<std::string>& plugins, const postproc::Listing& results,
                                 const postproc::RunOptions& options, const postproc::LineSink& warn);

// The file name of both exports of an analysis: MD5 + "+" + TYPE + ".json", or empty when the md5 or
// type of the guest-made name would not make a plain file name.
std::string ExportFileName(const Sample& sample);

// A name-based UUID (RFC 4122 version 5, SHA-1) in a namespace given in its text form.
std::string Uuid5(std::string_view namespaceUuid, std::string_view name);

// The MISP event of the analysis ({"Event": {...}}), as JSON text.
std::string MispEventJson(const ExportAnalysis& analysis, const ExportOptions& options);
// The STIX 2.1 bundle of the analysis, as JSON text.
std::string StixBundleJson(const ExportAnalysis& analysis, const ExportOptions& options);

}  // namespace sandock::report
