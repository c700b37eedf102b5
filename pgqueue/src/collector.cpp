#include "sandock/pgqueue/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/pgqueue/schema.h"
#include "sandock/text.h"

namespace sandock::pgqueue {

namespace {

constexpr int kBatch = 50;
// An analysis's result files are fetched with one statement when together they are no larger than this.
constexpr int64_t kFetchTogetherBytes = int64_t{64} << 20;
constexpr auto kSlowPoll = std::chrono::seconds(5);

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string MarkerSuffix(std::string_view marker) {
    return std::string(exchange::kSeparator) + std::string(marker);
}

// A name that may become a file of the central folder: one path component, no control characters,
// beginning with the analysis's MD5 (the database is written by the hosts; their names came from guests).
bool SafeResultName(const std::string& name, const std::string& md5) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
           !HasControlCharacters(name) && name.starts_with(md5);
}

bool SyncDirectory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Writes bytes into a new private temporary file in dir (ends with "/"), readable by all; *temp gets its
// path. A temporary name is never taken for a result: a killed collector's are removed at its next start.
bool WriteTemporary(const std::string& dir, std::string_view bytes, bool flush, std::string* temp,
                    std::string* error) {
    *temp = dir + kCopyTempPrefix + "XXXXXX";
    int fd = ::mkstemp(temp->data());
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    bool ok = WriteAll(fd, bytes) && ::fchmod(fd, 0644) == 0 && (!flush || ::fsync(fd) == 0);
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        if (error) *error = std::strerror(saved);
        (void)RemoveFile(*temp);  // best effort: a private temporary name
        return false;
    }
    return true;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, std::string_view bytes, std::string* error, bool flush) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string temp;
    if (!WriteTemporary(slash == std::string::npos ? "" : path.substr(0, slash + 1), bytes, flush, &temp,
                        error))
        return false;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        if (error) *error = std::strerror(errno);
        (void)RemoveFile(temp);  // best effort: a private temporary name
        return false;
    }
    if (flush && !SyncDirectory(dir)) {
        if (error) *error = std::string("the folder could not be flushed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

Collector::Collector(ConnectionTarget target, std::string resultsDir, LogLine log)
    : conn_(std::move(target), log), results_(std::move(resultsDir)), log_(std::move(log)) {
    conn_.SetOnConnect([this](Connection& c) {
        listening_ = false;
        return ConfigureSession(c, 30000, 10 * 60 * 1000);
    });
}

bool Collector::PrepareTree() {
    for (const std::string& dir :
         {results_, results_ + "ready/", results_ + std::string(exchange::kHostsFolder)}) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            log_("Results folder " + dir + " cannot be made: " + std::strerror(errno));
            return false;
        }
    }
    // Temporary files of a killed collector are never renamed into place; they go (one collector per
    // tree).
    for (const std::string& dir :
         {results_, results_ + "ready/", results_ + std::string(exchange::kHostsFolder)}) {
        for (const std::string& name : ListDirectory(dir).value_or({})) {
            if (!name.starts_with(kCopyTempPrefix)) continue;
            if (IoStatus removed = RemoveFile(dir + name); !removed)
                log_("Collect: " + dir + name + " cannot be removed: " + removed.cause());
        }
    }
    std::string analysis = results_ + "_analysis_.txt";
    if (!Exists(analysis)) {
        std::string error;
        if (!WriteFileAtomic(analysis,
                             "configuration = sandock-collect\nrundescription = the results of every host\n",
                             &error)) {
            log_("Results folder: " + analysis + " cannot be written: " + error);
            return false;
        }
    }
    return true;
}

void Collector::DiscardMarkers(Job* job) {
    for (const auto& [temp, name] : job->markers) (void)RemoveFile(temp);  // best effort: private names
    job->markers.clear();
}

// The results of one analysis and the hosts file; the markers only as temporary files in "ready/", moved
// into place later. Two statements whatever the number of files: their list, then their bytes (one
// statement per file only when together they would hold too much memory).
bool Collector::WriteResults(Job* job, CollectStats* stats, bool* databaseFailed) {
    const std::vector<Param> key{Param::Text(job->md5), Param::Text(job->type)};
    Result files = conn_.Exec(
        "SELECT name, size, bytes IS NULL, host_path FROM result_files WHERE md5 = $1 AND sample_type = $2",
        key);
    if (!files.ok()) {
        *databaseFailed = true;
        return false;
    }
    enum class Kind { Plain, StartMarker, ReadyMarker };
    std::map<std::string, Kind> carried;
    int64_t carriedBytes = 0;
    std::string where = "host = " + job->host + "\nowner = " + job->owner + "\n";
    for (int i = 0; i < files.rows(); ++i) {
        std::string name = files.text(i, 0);
        if (!SafeResultName(name, job->md5)) {
            log_("Collect: " + job->md5 + "+" + job->type + " from " + job->host +
                 ": a result name is not a plain file name beginning with the MD5, left out");
            continue;
        }
        if (files.text(i, 2) == "t") {
            where += "elsewhere = " + name + " " + files.text(i, 3) + "\n";
            ++job->elsewhere;
            continue;
        }
        carriedBytes += files.integer(i, 1);
        carried[name] = EndsWith(name, MarkerSuffix(exchange::kReadyMarker))   ? Kind::ReadyMarker
                        : EndsWith(name, MarkerSuffix(exchange::kStartMarker)) ? Kind::StartMarker
                                                                               : Kind::Plain;
    }
    std::vector<std::pair<std::string, std::string>> startMarkers, readyMarkers;
    size_t written = 0;
    auto place = [&](const std::string& name, std::string_view bytes) {
        auto kind = carried.find(name);
        if (kind == carried.end()) return true;  // left out above, or stored after the list was read
        std::string error, temp;
        if (kind->second == Kind::Plain) {
            if (!WriteFileAtomic(results_ + name, bytes, &error, false)) {
                log_("Collect: " + results_ + name + " cannot be written (" + error +
                     "); tried again next round");
                return false;
            }
        } else {
            if (!WriteTemporary(results_ + "ready/", bytes, false, &temp, &error)) {
                log_("Collect: a file in " + results_ + "ready/ cannot be written (" + error +
                     "); tried again next round");
                return false;
            }
            (kind->second == Kind::StartMarker ? startMarkers : readyMarkers).emplace_back(temp, name);
        }
        ++written;
        stats->files++;
        stats->bytes += static_cast<int64_t>(bytes.size());
        return true;
    };
    auto fetch = [&](const std::string& sql, std::vector<Param> params) {
        Result bytes = conn_.Exec(sql, params, true);
        if (!bytes.ok()) {
            *databaseFailed = true;
            return false;
        }
        for (int i = 0; i < bytes.rows(); ++i) {
            if (!place(std::string(bytes.view(i, 0)), bytes.view(i, 1))) return false;
        }
        return true;
    };
    bool ok = true;
    if (carriedBytes <= kFetchTogetherBytes) {
        ok = fetch(
            "SELECT name, bytes FROM result_files WHERE md5 = $1 AND sample_type = $2 AND bytes IS NOT NULL",
            key);
    } else {
        for (const auto& [name, kind] : carried) {
            std::vector<Param> params = key;
            params.push_back(Param::Text(name));
            ok = fetch(
                "SELECT name, bytes FROM result_files WHERE md5 = $1 AND sample_type = $2 AND name = $3 "
                "AND bytes IS NOT NULL",
                params);
            if (!ok) break;
        }
    }
    // Start markers before ready markers: the ready marker is the very last file of the analysis.
    job->markers = std::move(startMarkers);
    job->markers.insert(job->markers.end(), readyMarkers.begin(), readyMarkers.end());
    if (ok && written != carried.size()) {
        log_("Collect: a result file of " + job->md5 + "+" + job->type +
             " vanished from the database; collected next round");
        ok = false;
    }
    std::string error;
    std::string hostsFile =
        results_ + std::string(exchange::kHostsFolder) + job->md5 + "+" + job->type + ".txt";
    if (ok && !WriteFileAtomic(hostsFile, where, &error, false)) {
        log_("Collect: " + hostsFile + " cannot be written (" + error + "); tried again next round");
        ok = false;
    }
    if (!ok) DiscardMarkers(job);
    return ok;
}

bool Collector::FlushTree() {
    int fd = ::open(results_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) {
        log_("Collect: the results folder " + results_ + " cannot be flushed (" + std::strerror(errno) +
             "); tried again next round");
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

int Collector::CollectBatch(CollectStats* stats, bool* databaseFailed) {
    *databaseFailed = false;
    Result pending = conn_.Exec(
        "SELECT md5, sample_type, attempt, host, owner FROM analyses WHERE collected_ms = 0 ORDER BY "
        "finished_ms LIMIT " +
        std::to_string(kBatch));
    if (!pending.ok()) {
        *databaseFailed = true;
        return 0;
    }
    // 1. Every analysis's results, written whole under their names; 2. all of them on disk; 3. the
    // markers, the ready marker last; 4. those on disk; 5. only then marked collected. A kill or a
    // power cut at any point leaves no ready marker without its files, and nothing marked collected
    // that is not on disk. One flush per step keeps the disk's work per batch, not per file.
    std::vector<Job> jobs;
    auto discardAll = [&] {
        for (auto& job : jobs) DiscardMarkers(&job);
        return 0;
    };
    for (int i = 0; i < pending.rows(); ++i) {
        Job job{pending.text(i, 0), pending.text(i, 1), pending.integer(i, 2), pending.text(i, 3),
                pending.text(i, 4)};
        if (WriteResults(&job, stats, databaseFailed)) jobs.push_back(std::move(job));
        if (*databaseFailed) return discardAll();
    }
    if (jobs.empty() || !FlushTree()) return discardAll();
    // The markers, already on disk under temporary names, take their own names.
    std::vector<Job> complete;
    for (auto& job : jobs) {
        bool placed = true;
        for (auto& [temp, name] : job.markers) {
            if (placed && ::rename(temp.c_str(), (results_ + "ready/" + name).c_str()) == 0) {
                temp.clear();
                continue;
            }
            if (placed)
                log_("Collect: " + results_ + "ready/" + name + " cannot be written (" +
                     std::strerror(errno) + "); tried again next round");
            placed = false;
            (void)RemoveFile(temp);  // best effort: a private temporary name
        }
        if (placed) complete.push_back(std::move(job));
    }
    if (complete.empty() || !FlushTree()) return 0;
    // Collected, and the bytes leave the database, only for the attempt that was written: a sample
    // analysed again meanwhile is collected again next round.
    std::string error;
    bool marked = InTransaction(
        conn_,
        [&] {
            for (const auto& job : complete) {
                Result mark =
                    conn_.Exec("UPDATE analyses SET collected_ms = " + std::string(kServerNowMs) +
                                   " WHERE md5 = $1 AND sample_type = $2 AND attempt = $3 AND "
                                   "collected_ms = 0",
                               {Param::Text(job.md5), Param::Text(job.type), Param::Int(job.attempt)});
                if (!mark.ok()) return false;
                if (mark.affected() == 0) continue;  // analysed again meanwhile; collected next round
                if (!conn_
                         .Exec("DELETE FROM result_files WHERE md5 = $1 AND sample_type = $2",
                               {Param::Text(job.md5), Param::Text(job.type)})
                         .ok())
                    return false;
            }
            return true;
        },
        &error);
    if (!marked) {
        *databaseFailed = true;
        return 0;
    }
    for (const auto& job : complete) {
        stats->analyses++;
        stats->elsewhere += job.elsewhere;
    }
    return static_cast<int>(complete.size());
}

bool Collector::CollectPending(CollectStats* stats) {
    if (!PrepareTree()) return false;
    for (;;) {
        bool databaseFailed = false;
        int collected = CollectBatch(stats, &databaseFailed);
        if (databaseFailed) return false;
        // Nothing left, or nothing of this batch could be written (a full disk): the next round.
        if (collected == 0) return true;
    }
}

int Collector::Run(bool follow, const std::atomic<bool>& stop, std::chrono::milliseconds unreachableLimit) {
    auto stopped = [&] { return stop.load(); };
    if (!conn_.ConnectWithBackoff(unreachableLimit, stopped)) {
        if (stop) return 0;
        log_("Collect: the queue database " + conn_.target().display + " could not be reached (" +
             conn_.lastError() + "); giving up");
        return 1;
    }
    std::string error;
    if (!EnsureSchema(conn_, kSchemaVersion, &error)) {
        log_("Collect: the queue database cannot be used: " + error);
        return 1;
    }
    CollectStats total;
    for (;;) {
        if (stop) return 0;
        if (follow && !listening_ && conn_.ExecScript(std::string("LISTEN ") + kResultsChannel))
            listening_ = true;
        CollectStats round;
        bool ok = CollectPending(&round);
        total.analyses += round.analyses;
        if (round.analyses > 0)
            log_("Collected " + std::to_string(round.analyses) + " analyses (" + std::to_string(round.files) +
                 " files, " + std::to_string(round.bytes) + " bytes" +
                 (round.elsewhere ? ", " + std::to_string(round.elsewhere) + " left on their hosts" : "") +
                 ")");
        if (!ok) {
            // Logged once by the connection; wait with back-off, then go on.
            if (!conn_.ConnectWithBackoff(follow ? std::chrono::hours(24 * 365) : unreachableLimit,
                                          stopped)) {
                if (stop) return 0;
                log_("Collect: the queue database " + conn_.target().display + " could not be reached (" +
                     conn_.lastError() + "); giving up");
                return 1;
            }
            continue;
        }
        if (!follow) return 0;
        // Idle: woken by a finished analysis, or after the slow poll; a stop request is seen within 0.2 s.
        auto until = std::chrono::steady_clock::now() + kSlowPoll;
        while (!stop && std::chrono::steady_clock::now() < until) {
            if (listening_ && conn_.connected()) {
                if (conn_.WaitForNotification(std::chrono::milliseconds(200))) break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }
}

}  // namespace sandock::pgqueue
