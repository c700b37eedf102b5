/*
 * Decides where an analysis's results are filed and which file names belong to it. ResultFolder,
 * AnalysisFile and QuarantineFolder build paths by concatenation under the results directory,
 * optionally adding a year/month/day/time subfolder taken from the start time.
 * ClaimTimestampFolder moves the start time forward until it can create a fresh subfolder, and
 * PrepareResultTree creates the tree and writes the analysis file with the profile name and run
 * description. FilingOf sorts a name into Result or a refusal whose text FilingCause gives.
 * OperatorFiles keeps the lstat identity and MD5 of named entries so that Changed can report which
 * were deleted, replaced or rewritten.
 */
#include "sandock/worker/filing_rules.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sandock/exchange.h"
#include "sandock/profile_keys.h"
#include "sandock/timefmt.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

std::string ResultFolder(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime) {
    if (!timestampSubfolders) return resultsDirectory;
    // The mask ends in "/", so AnalysisFile can append the file name directly. Without timestamp
    // subfolders, the results directory itself is the folder.
    return resultsDirectory + FormatTime("%yyyy/%mm/%dd/%hh%ii%ss/", starttime);
}

std::string AnalysisFile(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime) {
    return ResultFolder(resultsDirectory, timestampSubfolders, starttime) +
           std::string(exchange::kAnalysisFile);
}

std::string QuarantineFolder(const std::string& resultsDirectory) {
    return resultsDirectory + std::string(exchange::kQuarantineFolder);
}

// Each try creates the year, month and day levels, ignoring failures because they usually exist
// already, and then the per-second folder. EEXIST means another run owns that second, so
// *starttime moves on by one second. On success *starttime holds the claimed second, so later path
// calls with it name the same folder. After 3600 tries the failure names the folder 3600 seconds
// past the start.
IoStatus ClaimTimestampFolder(const std::string& resultsDirectory, int64_t* starttime) {
    // An hour of taken seconds means something else is wrong; the caller then files into what exists.
    for (int tries = 0; tries < 3600; ++tries, ++*starttime) {
        for (const char* mask : {"%yyyy", "%yyyy/%mm", "%yyyy/%mm/%dd"}) {
            ::mkdir((resultsDirectory + FormatTime(mask, *starttime)).c_str(), 0755);
        }
        const std::string folder = ResultFolder(resultsDirectory, true, *starttime);
        // mkdir either creates the folder or fails, so two runs can never both claim the same
        // second.
        if (::mkdir(folder.c_str(), 0755) == 0) return {};
        // Any error other than an existing folder, such as a denied permission, ends the search at
        // once and passes errno on.
        if (errno != EEXIST)
            return IoStatus::Failure(std::string(std::strerror(errno)) + ": " + folder, errno);
    }
    return IoStatus::Failure("every timestamp folder of an hour is taken: " +
                             ResultFolder(resultsDirectory, true, *starttime));
}

// mkdir results are ignored, so existing levels are fine. A level that really could not be created
// shows up only when writing the analysis file fails. The file holds two key lines: the
// configuration key with the profile name and the description key with the run description.
IoStatus PrepareResultTree(const std::string& resultsDirectory, bool timestampSubfolders, int64_t starttime,
                           const std::string& profileName, const std::string& runDescription) {
    ::mkdir((resultsDirectory + std::string(exchange::kReadyFolder)).c_str(), 0755);
    if (timestampSubfolders) {
        for (const char* mask : {"%yyyy", "%yyyy/%mm", "%yyyy/%mm/%dd", "%yyyy/%mm/%dd/%hh%ii%ss"}) {
            ::mkdir((resultsDirectory + FormatTime(mask, starttime)).c_str(), 0755);
        }
    }
    return WriteTextFile(AnalysisFile(resultsDirectory, timestampSubfolders, starttime),
                         std::string(exchange::kAnalysisConfigurationKey) + profileName + "\n" +
                             std::string(exchange::kAnalysisDescriptionKey) + runDescription + "\n");
}

// The checks run in a fixed order: control characters first, then ";", then ownership. With an
// empty prefix no name is ever a Result. A name belongs to this analysis if it begins with the
// prefix plus the separator, or if it is exactly the prefix plus ".zip".
Filing FilingOf(const std::string& name, const std::string& prefix, bool madeByScript) {
    if (HasControlCharacters(name)) return Filing::ControlCharacters;
    if (name.find(';') != std::string::npos) return Filing::FieldSeparator;
    if (prefix.empty()) return Filing::OtherAnalysis;
    const std::string ownFiles = prefix + std::string(exchange::kSeparator);
    if (name.compare(0, ownFiles.size(), ownFiles) == 0 || name == prefix + ".zip") return Filing::Result;
    // A name made by the script may instead begin with the text Md5OfResultName gives for the
    // prefix. It stays a Result unless the characters after that text have the stem shape tested
    // below.
    const std::string md5 = exchange::Md5OfResultName(prefix);
    if (!madeByScript || name.compare(0, md5.size(), md5) != 0) return Filing::OtherAnalysis;
    // md5 + "++" + two characters + "+": the stem of another analysis, whoever wrote it.
    const size_t at = md5.size();
    // This needs at least six characters after the MD5 text: the separator, two characters, then
    // '+'. For example, MD5 + "++ab+x" is another analysis's stem, while MD5 + "_log.txt" is filed
    // as a Result.
    const bool prefixShape = name.size() > at + 5 &&
                             name.compare(at, exchange::kSeparator.size(), exchange::kSeparator) == 0 &&
                             name[at + 4] == '+';
    return prefixShape ? Filing::OtherAnalysis : Filing::Result;
}

// Result is the only value with no cause, and the trailing empty return also covers any value
// outside the enumerators.
const char* FilingCause(Filing filing) {
    switch (filing) {
        case Filing::ControlCharacters:
            return "Name holds control characters";
        case Filing::FieldSeparator:
            return "Name holds \";\"";
        case Filing::OtherAnalysis:
            return "Name of another analysis";
        case Filing::Result:
            break;
    }
    return "";
}

namespace {
// Folds seconds and nanoseconds into one integer so that a single equality test compares both
// parts of a timestamp.
int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

// lstat records a link itself, not its target. A false return means the entry could not be
// examined, which Refresh uses to drop the name. Only regular files get a digest, and an
// unreadable one is stored with an empty digest.
bool OperatorFiles::Record(const std::string& dir, const std::string& name) {
    struct stat st;
    if (::lstat((dir + name).c_str(), &st) != 0) return false;
    State state;
    state.type = st.st_mode & S_IFMT;
    state.dev = st.st_dev;
    state.ino = st.st_ino;
    state.size = st.st_size;
    state.mtimeNs = Nanoseconds(st.st_mtim);
    state.ctimeNs = Nanoseconds(st.st_ctim);
    if (S_ISREG(st.st_mode)) {
        auto known = entries_.find(name);
        // The digest is read again only when the file is another one or was written to.
        if (known != entries_.end() && known->second.dev == state.dev && known->second.ino == state.ino &&
            known->second.size == state.size && known->second.mtimeNs == state.mtimeNs &&
            known->second.ctimeNs == state.ctimeNs) {
            state.md5 = known->second.md5;
        } else {
            state.md5 = Md5OfFile(dir + name, true).value_or("");
        }
    }
    entries_[name] = std::move(state);
    return true;
}

// Names that fail are collected and erased only after the loop, because erasing while iterating
// over entries_ would invalidate the loop's iterator.
void OperatorFiles::Refresh(const std::string& dir) {
    std::vector<std::string> gone;
    for (const auto& [name, state] : entries_) {
        if (!Record(dir, name)) gone.push_back(name);
    }
    for (const std::string& name : gone) entries_.erase(name);
}

// Reports a reason per name without updating any stored state. A missing entry reports "deleted"
// (or the errno text for other errors), and a changed file type reports "replaced by another kind
// of entry". Non-regular entries are compared by device and inode only. A regular file is read
// only when its stat identity differs, and it is reported only if its digest differs, so rewriting
// the same bytes goes unreported.
std::vector<std::pair<std::string, std::string>> OperatorFiles::Changed(const std::string& dir) const {
    std::vector<std::pair<std::string, std::string>> changed;
    for (const auto& [name, state] : entries_) {
        struct stat st;
        if (::lstat((dir + name).c_str(), &st) != 0) {
            changed.emplace_back(name, errno == ENOENT ? "deleted" : std::strerror(errno));
            continue;
        }
        if ((st.st_mode & S_IFMT) != state.type) {
            changed.emplace_back(name, "replaced by another kind of entry");
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            if (st.st_dev != state.dev || st.st_ino != state.ino) changed.emplace_back(name, "replaced");
            continue;
        }
        // Any write changes the change time, which no guest can set back: an unchanged identity means
        // unchanged content, and only a changed one costs reading the file.
        if (st.st_dev == state.dev && st.st_ino == state.ino && st.st_size == state.size &&
            Nanoseconds(st.st_mtim) == state.mtimeNs && Nanoseconds(st.st_ctim) == state.ctimeNs)
            continue;
        const IoResult<std::string> md5 = Md5OfFile(dir + name, true);
        if (!md5) {
            changed.emplace_back(name, "unreadable: " + md5.cause());
        } else if (*md5 != state.md5) {
            changed.emplace_back(name, "content differs");
        }
    }
    return changed;
}

}  // namespace sandock::worker
