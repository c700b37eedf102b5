// The rules of filing: where a pass's results go (result folder, quarantine folder), which entries of
// the exchange directory are filed as an analysis's results, and the record of the operator's entries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sandock/io_result.h"

namespace sandock::worker {

// Makes the timestamp folder of *starttime this run's own. When it exists already (another worker that
// shares the results directory made it in the same second), the next second whose folder is free is
// taken and *starttime moved to it. A failure when no folder could be made.
IoStatus ClaimTimestampFolder(const std::string& resultsDirectory, int64_t* starttime);

// results_directory, or results_directory + starttime as "%yyyy/%mm/%dd/%hh%ii%ss/".
std::string ResultFolder(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime);
// The run's description in its result folder: ResultFolder + "_analysis_.txt".
std::string AnalysisFile(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime);
// results_directory + "quarantine/": results whose filing failed or whose names cannot be filed. It lies
// beside the results, outside the exchange directory, so the next guest cannot fetch them.
std::string QuarantineFolder(const std::string& resultsDirectory);
// Creates "ready" and, with subfolders, each level of the timestamp folder (failures passed over), then
// writes "_analysis_.txt". A failure when that file could not be written.
IoStatus PrepareResultTree(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime,
                           const std::string& profileName, const std::string& runDescription);

// How filing treats an entry of the exchange directory that begins with the sample's md5, for the
// analysis with ResultPrefix `prefix`. Its results are prefix + "++" + name, the worker's archive
// prefix + ".zip" and, when a Researcher script made the entry, any name of the sample that does not
// have the shape of another ResultPrefix (md5 + "++" + machine + "+"). Every other name belongs to
// another analysis (another sample-type, or a type that never ran); a name that would split a report
// line is never filed.
enum class Filing {
    Result,
    ControlCharacters,  // a line break would forge report lines of the post-processing
    FieldSeparator,     // ";" separates the fields of a report line
    OtherAnalysis,
};
Filing FilingOf(const std::string& name, const std::string& prefix, bool madeByScript);
// The quarantine cause logged for a name that is not filed.
const char* FilingCause(Filing filing);

// The operator's entries of the exchange directory (the tools and whatever else was there when a pass
// began, and what the Researcher scripts made) with what each one was, so that a change by a guest is
// found before another guest could fetch it.
class OperatorFiles {
  public:
    // Records the entry under its present state (adds it when it is new). False when it is gone.
    bool Record(const std::string& dir, const std::string& name);
    void Forget(const std::string& name) { entries_.erase(name); }
    bool Has(const std::string& name) const { return entries_.count(name) != 0; }
    bool Empty() const { return entries_.empty(); }
    // Records every recorded entry anew (after a Researcher script changed them).
    void Refresh(const std::string& dir);
    // Recorded entries that are gone or differ from their record (another kind of entry, another file
    // with other content), each with what changed.
    std::vector<std::pair<std::string, std::string>> Changed(const std::string& dir) const;

  private:
    struct State {
        mode_t type = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtimeNs = 0, ctimeNs = 0;
        std::string md5;  // regular files only
    };
    std::map<std::string, State> entries_;
};

}  // namespace sandock::worker
