#include "sandock/queue/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "sandock/exchange.h"
#include "sandock/exit_status.h"
#include "sandock/fs.h"
#include "sandock/queue/result_limits.h"
#include "sandock/queue/schema.h"
#include "sandock/text.h"

namespace sandock::queue {

namespace {

// A batch ends at this many analyses or this many bytes, whichever comes first: small enough that a
// batch's flushes overlap the reading of the next ones and the last batch's, which nothing overlaps, is
// short; large enough that the flushes stay few.
constexpr size_t kBatch = 100;
constexpr int64_t kBatchBytes = int64_t{32} << 20;
// Connections reading analyses at the same time (the first also listens for finished analyses).
constexpr size_t kReaders = 2;
// Collected bytes leave the database at the end of a round, or after this many within a long one:
// deleting them (piece by piece inside the server) is work the collecting does not wait for.
constexpr int64_t kDeleteAfterBytes = int64_t{1} << 30;
constexpr auto kSlowPoll = std::chrono::seconds(5);

// The SQL form of exchange::IsMd5Digest and exchange::IsPlainTypeName for the analyses row "a", so that
// a listing never carries a key that is not plain (its texts might be of any size). What a listing returns
// is checked again by the C++ rules.
constexpr const char* kPlainKeys =
    "(a.md5 COLLATE \"C\" ~ '^[0-9a-f]{32}$' AND a.sample_type COLLATE \"C\" ~ '^[A-Za-z0-9_-]{1,64}$')";

// A text of a row for a log line: printable, and cut after 100 bytes.
std::string Shown(std::string_view text) {
    if (text.size() <= 100) return Printable(text);
    return Printable(text.substr(0, 100)) + "...";
}

// One of the analysis's own names, by the worker's filing rules (what it would quarantine is not
// written): ResultPrefix + "++" + name or ResultPrefix + ".zip", no control characters, no ";", and one
// path component that a directory can hold.
bool OwnResultName(const std::string& name, const std::string& prefix) {
    if (name.size() > static_cast<size_t>(kMaxNameBytes) || HasControlCharacters(name) ||
        name.find(';') != std::string::npos || name.find('/') != std::string::npos)
        return false;
    return name.starts_with(prefix + std::string(exchange::kSeparator)) ||
           name == exchange::ArchiveName(prefix);
}

std::string AnalysisName(const std::string& md5, const std::string& type) {
    return md5 + "+" + type;
}

// Written whole under a temporary name and renamed, so a reader sees all of it or nothing; not flushed
// here: the batch's one flush of the file system makes it durable.
IoStatus WriteUnflushed(const std::string& path, std::string_view bytes) {
    return ReplaceFile(path, {TempPathBeside(path, kCopyTempPrefix), 0644, false}, FillWith(bytes));
}

}  // namespace

// One round, shared by its threads: the analyses in hand (written and not yet marked collected, or
// failed this round and tried again next round), which a listing leaves out, and the written batches
// waiting for the completing thread.
class Collector::Round {
  public:
    // Where the listing of the round stands: the readers list one after the other, each past the last
    // analysis listed, so every analysis is seen once a round, and what is refused or cannot be written
    // never comes first again.
    struct Cursor {
        long long finished = std::numeric_limits<long long>::min();
        std::string md5, type;
        bool ended = false;
    };
    std::mutex listing;  // held while listing; guards cursor
    Cursor cursor;

    bool Take(const Job& job) {
        std::lock_guard lock(mutex_);
        return taken_.emplace(job.md5, job.type).second;
    }
    void Collected(const Job& job) {
        std::lock_guard lock(mutex_);
        taken_.erase({job.md5, job.type});
    }
    // Counts the bytes an analysis taken brings; false (the round ends its listing) when they would
    // pass kRoundBytes and the round has taken something already.
    bool Budget(int64_t bytes) {
        std::lock_guard lock(mutex_);
        if (bytesTaken_ > 0 && bytesTaken_ + bytes > kRoundBytes) {
            limited_ = true;
            return false;
        }
        bytesTaken_ += bytes;
        return true;
    }
    bool limited() {
        std::lock_guard lock(mutex_);
        return limited_;
    }
    // Analyses written whose batch could not be flushed.
    void NotFlushed(int count) {
        std::lock_guard lock(mutex_);
        notFlushed_ += count;
    }
    int notFlushed() {
        std::lock_guard lock(mutex_);
        return notFlushed_;
    }
    // A reader hands over a written batch, waiting while kReaders batches wait already. False (the
    // batch's markers discarded) once the round has failed.
    bool Hand(std::vector<Job> batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return written_.size() < kReaders || failed_; });
        if (failed_) {
            for (auto& job : batch) DiscardMarkers(&job);
            return false;
        }
        written_.push_back(std::move(batch));
        lock.unlock();
        changed_.notify_all();
        return true;
    }
    // The completing thread's next batch; empty once the readers have finished and nothing waits.
    std::optional<std::vector<Job>> Next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !written_.empty() || readersDone_ || failed_; });
        if (written_.empty() || failed_) return std::nullopt;
        std::vector<Job> batch = std::move(written_.front());
        written_.pop_front();
        lock.unlock();
        changed_.notify_all();
        return batch;
    }
    void ReadersDone() {
        std::lock_guard lock(mutex_);
        readersDone_ = true;
        changed_.notify_all();
    }
    // The database failed (cause: the connection's last error): the round ends; waiting batches give
    // up their markers.
    void Fail(const std::string& cause) {
        std::lock_guard lock(mutex_);
        if (!failed_) cause_ = cause;
        failed_ = true;
        for (auto& waiting : written_)
            for (auto& job : waiting) DiscardMarkers(&job);
        written_.clear();
        changed_.notify_all();
    }
    bool failed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    // A file of the tree that could not be written (its line; the analysis is tried again next round).
    // A full disk fails every analysis: the round says the first, and how many.
    void WriteFailed(std::string line) {
        std::lock_guard lock(mutex_);
        if (writeFailures_++ == 0) firstWriteFailure_ = std::move(line);
    }
    std::pair<int, std::string> writeFailures() {
        std::lock_guard lock(mutex_);
        return {writeFailures_, firstWriteFailure_};
    }
    std::string cause() {
        std::lock_guard lock(mutex_);
        return cause_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::pair<std::string, std::string>> taken_;
    std::deque<std::vector<Job>> written_;
    bool readersDone_ = false, failed_ = false, limited_ = false;
    int64_t bytesTaken_ = 0;
    int notFlushed_ = 0;
    std::string cause_;  // the first failure's
    int writeFailures_ = 0;
    std::string firstWriteFailure_;
};

Collector::Collector(ConnectionTarget target, std::string resultsDir, LogLine log)
    : log_([log = std::move(log), mutex = std::make_shared<std::mutex>()](const std::string& line) {
          std::lock_guard lock(*mutex);
          if (log) log(line);
      }),
      conn_(target, log_),
      markConn_(target, log_),
      results_(std::move(resultsDir)),
      fileLimit_(ResultUploadLimit()) {
    auto configure = [](Connection& c) { return ConfigureSession(c, 30000, 10 * 60 * 1000); };
    conn_.SetOnConnect([this, configure](Connection& c) {
        listening_ = false;
        return configure(c);
    });
    markConn_.SetOnConnect(configure);
    markConn_.ShareOutageReports(conn_);
    for (size_t i = 1; i < kReaders; ++i) {
        readConns_.push_back(std::make_unique<Connection>(target, log_));
        readConns_.back()->SetOnConnect(configure);
        readConns_.back()->ShareOutageReports(conn_);
    }
}

Collector::~Collector() = default;

bool Collector::PrepareTree() {
    for (const std::string& dir :
         {results_, results_ + "ready/", results_ + std::string(exchange::kHostsFolder)}) {
        if (::mkdir(dir.c_str(), 0755) != 0 && (errno != EEXIST || !IsDirectory(dir))) {
            log_("Results folder " + dir + " cannot be made: " + std::strerror(errno));
            return false;
        }
    }
    if (!swept_) {
        swept_ = true;
        // Temporary files of a killed collector are never renamed into place; they go (one collector per
        // tree). Once per start: this collector removes its own on every failure, and the central folder
        // grows large.
        for (const std::string& dir :
             {results_, results_ + "ready/", results_ + std::string(exchange::kHostsFolder)}) {
            IoResult<std::vector<std::string>> names = ListDirectory(dir);
            if (!names) {
                log_("Collect: " + dir + " cannot be read (" + names.cause() + "); swept again next round");
                swept_ = false;
                continue;
            }
            for (const std::string& name : *names) {
                if (!name.starts_with(kCopyTempPrefix)) continue;
                if (IoStatus removed = RemoveFile(dir + name); !removed)
                    log_("Collect: " + dir + name + " cannot be removed: " + removed.cause());
            }
        }
    }
    std::string analysis = results_ + "_analysis_.txt";
    if (!Exists(analysis)) {
        if (IoStatus written = WriteFileAtomic(
                analysis, "configuration = sandock-collect\nrundescription = the results of every host\n");
            !written) {
            log_("Results folder: " + analysis + " cannot be written: " + written.cause());
            return false;
        }
    }
    return true;
}

void Collector::DiscardMarkers(Job* job) {
    for (const auto& [temp, name] : job->markers) (void)RemoveFile(temp);  // best effort: private names
    job->markers.clear();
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

namespace {

// "(md5, sample_type) IN (($1, $2), ($3, $4) ...)" for the jobs' keys, and the parameters.
template <typename T>
const T& Ref(const T& item) {
    return item;
}
template <typename T>
const T& Ref(const T* item) {
    return *item;
}

template <typename JobList>
std::string KeysIn(const JobList& jobs, std::vector<Param>* params) {
    std::string sql = "(md5, sample_type) IN (";
    for (const auto& item : jobs) {
        const auto& job = Ref(item);
        if (!params->empty()) sql += ", ";
        params->push_back(Param::Text(job.md5));
        params->push_back(Param::Text(job.type));
        sql += "($" + std::to_string(params->size() - 1) + ", $" + std::to_string(params->size()) + ")";
    }
    return sql + ")";
}

}  // namespace

void Collector::SayOnce(const std::string& key, const std::string& line) {
    std::lock_guard lock(saidMutex_);
    saidThisRound_.insert(key);
    if (said_.insert(key).second) log_(line);
}

// Lists the round's next analyses past its cursor and takes up to one batch of them (at most kBatch, or
// kBatchBytes of stored bytes, or kBatchTextBytes of names and host paths); those it refuses are said
// and passed. Writes the files of those taken into the tree, the markers only as temporary files in
// "ready/" (moved into place once the batch is on disk), and their hosts files. Three statements per
// batch: the analyses with the sizes of their files (measured on what is stored, never fetched beyond
// the limits), the list of their files, and all the files' bytes, read row by row as the server sends
// them. An analysis whose files cannot all be written is left out (tried again next round). False when
// the database failed.
bool Collector::WriteBatch(Connection& conn, Round* round, std::vector<Job>* batch, bool* listed,
                           CollectStats* stats) {
    *listed = false;
    struct Carried {
        int64_t listedFiles = 0;           // as the listing counted them
        int64_t rows = 0;                  // as the list of files has them
        std::map<std::string, int> files;  // by name: 0 plain, 1 start marker, 2 ready marker
        std::string where;                 // the hosts file
        size_t written = 0;
        bool failed = false, changed = false;
        std::string refusal;  // the first name not its own
        std::vector<std::pair<std::string, std::string>> startMarkers, readyMarkers;
    };
    std::vector<Job> jobs;
    std::vector<Carried> carried;
    {
        std::lock_guard listing(round->listing);
        Round::Cursor& cursor = round->cursor;
        if (cursor.ended) return true;
        Result pending = conn.Exec(
            "SELECT a.md5, a.sample_type, a.attempt, a.finished_ms, CASE WHEN octet_length(a.host) <= " +
                std::to_string(kMaxText) +
                " THEN a.host END, octet_length(a.host), CASE WHEN "
                "octet_length(a.owner) <= " +
                std::to_string(kMaxText) +
                " THEN a.owner END, octet_length(a.owner), f.n, f.bytes, f.largest, f.name, f.path, f.text, "
                "a.role "
                "FROM analyses a CROSS JOIN LATERAL (SELECT count(*), coalesce(sum(octet_length(r.bytes)), "
                "0), "
                "coalesce(max(octet_length(r.bytes)), 0), coalesce(max(octet_length(r.name)), 0), "
                "coalesce(max(octet_length(r.host_path)) FILTER (WHERE r.bytes IS NULL), 0), "
                "coalesce(sum(octet_length(r.name) + CASE WHEN r.bytes IS NULL THEN "
                "octet_length(r.host_path) "
                "ELSE 0 END), 0) FROM result_files r WHERE r.md5 = a.md5 AND r.sample_type = a.sample_type) "
                "f(n, bytes, largest, name, path, text) WHERE a.collected_ms = 0 AND " +
                std::string(kPlainKeys) +
                " AND a.finished_ms >= $1 AND (a.finished_ms, a.md5, a.sample_type) > ($1, $2, $3) "
                "ORDER BY a.finished_ms, a.md5, a.sample_type LIMIT " +
                std::to_string(kBatch),
            {Param::Int(cursor.finished), Param::Text(cursor.md5), Param::Text(cursor.type)});
        if (!pending.ok()) return false;
        if (pending.rows() == 0) {
            cursor.ended = true;
            return true;
        }
        *listed = true;
        int64_t batchBytes = 0, batchText = 0;
        for (int i = 0; i < pending.rows(); ++i) {
            if (!jobs.empty() && (batchBytes >= kBatchBytes || batchText >= kBatchTextBytes)) break;
            Job job{pending.text(i, 0), pending.text(i, 1), pending.integer(i, 2),
                    pending.text(i, 4), pending.text(i, 6), pending.text(i, 14)};
            const long long files = pending.integer(i, 8), bytes = pending.integer(i, 9),
                            largest = pending.integer(i, 10), name = pending.integer(i, 11),
                            path = pending.integer(i, 12), text = pending.integer(i, 13);
            std::string refusal;
            if (!exchange::IsMd5Digest(job.md5) || !exchange::IsPlainTypeName(job.type))
                refusal = "its MD5 or sample-type is not plain";
            else if (pending.isNull(i, 4) || pending.isNull(i, 6))
                refusal = "its host or owner text holds more than " + std::to_string(kMaxText) + " bytes";
            else if (files > kMaxFilesPerAnalysis)
                refusal = "it has " + std::to_string(files) + " result files, more than " +
                          std::to_string(kMaxFilesPerAnalysis);
            else if (name > kMaxNameBytes)
                refusal = "a result name is longer than " + std::to_string(kMaxNameBytes) + " bytes";
            else if (path > kMaxText)
                refusal = "a host path holds more than " + std::to_string(kMaxText) + " bytes";
            else if (largest > fileLimit_)
                refusal = "a result file holds " + std::to_string(largest) +
                          " bytes, more than the limit of " + std::to_string(fileLimit_);
            else if (bytes > kAnalysisBytes)
                refusal = "its result files hold " + std::to_string(bytes) +
                          " bytes, more than the limit of " + std::to_string(kAnalysisBytes);
            else if (text > kAnalysisTextBytes)
                refusal = "its result names and host paths hold " + std::to_string(text) +
                          " bytes, more than the limit of " + std::to_string(kAnalysisTextBytes);
            if (refusal.empty() && !round->Budget(bytes)) {
                cursor.ended = true;  // the next round goes on from the start
                break;
            }
            cursor.finished = pending.integer(i, 3);
            cursor.md5 = pending.text(i, 0);
            cursor.type = pending.text(i, 1);
            if (!refusal.empty()) {
                SayOnce("refused\t" + job.md5 + "\t" + job.type + "\t" + std::to_string(job.attempt),
                        "Collect: " + Shown(AnalysisName(job.md5, job.type)) + " (attempt " +
                            std::to_string(job.attempt) + ") from " +
                            (pending.isNull(i, 4) ? "a host text of " + pending.text(i, 5) + " bytes"
                                                  : Shown(job.host)) +
                            " refused, left pending: " + refusal);
                stats->refused++;
                continue;
            }
            // In hand already: written again by a worker while the round writes it; collected next round.
            if (!round->Take(job)) continue;
            batchBytes += bytes;
            batchText += text;
            jobs.push_back(std::move(job));
            carried.emplace_back().listedFiles = files;
        }
    }
    if (jobs.empty()) return true;

    std::map<std::pair<std::string, std::string>, size_t> index;
    for (size_t j = 0; j < jobs.size(); ++j) {
        index[{jobs[j].md5, jobs[j].type}] = j;
        carried[j].where =
            "host = " + Printable(jobs[j].host) + "\nowner = " + Printable(jobs[j].owner) + "\n" +
            // The login role the database knows the host by (empty in a one-role set-up's old rows).
            (jobs[j].role.empty() ? "" : "role = " + Printable(jobs[j].role) + "\n");
    }
    std::vector<Param> keys;
    const std::string keysIn = KeysIn(jobs, &keys);
    // Row by row, and no text beyond the limits: the rows may have changed since the listing.
    bool read = conn.ExecRows(
        "SELECT md5, sample_type, CASE WHEN octet_length(name) <= " + std::to_string(kMaxNameBytes) +
            " THEN name END, bytes IS NULL, CASE WHEN bytes IS NULL AND octet_length(host_path) <= " +
            std::to_string(kMaxText) + " THEN host_path END FROM result_files WHERE " + keysIn,
        keys, false, [&](const Result& row) {
            auto found = index.find({std::string(row.view(0, 0)), std::string(row.view(0, 1))});
            if (found == index.end()) return true;
            Job& job = jobs[found->second];
            Carried& c = carried[found->second];
            if (c.failed) return true;
            const bool elsewhere = row.view(0, 3) == "t";
            if (++c.rows > c.listedFiles || row.isNull(0, 2) || (elsewhere && row.isNull(0, 4))) {
                c.changed = c.failed = true;
                return true;
            }
            const std::string name(row.view(0, 2));
            const std::string prefix = exchange::ResultPrefix(job.md5, exchange::kWorkerMachine, job.type);
            if (!OwnResultName(name, prefix)) {
                c.refusal = "a result name is not one of its own: " + Shown(name);
                c.failed = true;
                return true;
            }
            if (elsewhere) {
                c.where += "elsewhere = " + name + " " + Printable(row.view(0, 4)) + "\n";
                ++job.elsewhere;
                return true;
            }
            c.files[name] = name == exchange::StartMarkerName(prefix)   ? 1
                            : name == exchange::ReadyMarkerName(prefix) ? 2
                                                                        : 0;
            return true;
        });
    if (!read) return false;
    std::vector<const Job*> toRead;
    for (size_t j = 0; j < jobs.size(); ++j) {
        if (!carried[j].refusal.empty()) {
            SayOnce("refused\t" + jobs[j].md5 + "\t" + jobs[j].type + "\t" + std::to_string(jobs[j].attempt),
                    "Collect: " + AnalysisName(jobs[j].md5, jobs[j].type) + " (attempt " +
                        std::to_string(jobs[j].attempt) + ") from " + Shown(jobs[j].host) +
                        " refused, left pending: " + carried[j].refusal);
            stats->refused++;
        } else if (!carried[j].failed) {
            toRead.push_back(&jobs[j]);
        }
    }

    auto place = [&](Job& job, Carried& c, const std::string& name, std::string_view bytes) {
        auto kind = c.files.find(name);
        if (kind == c.files.end()) return;  // stored after the list was read
        if (static_cast<int64_t>(bytes.size()) > fileLimit_) {
            c.changed = c.failed = true;
            return;
        }
        // A marker is staged under a temporary name (swept at start when a kill leaves it) and takes its
        // own name only once the batch is on disk.
        const bool plain = kind->second == 0;
        const std::string path =
            plain ? results_ + name : results_ + "ready/" + std::string(kCopyTempPrefix) + name;
        if (IoStatus written = WriteUnflushed(path, bytes); !written) {
            round->WriteFailed("Collect: " + path + " cannot be written (" + written.cause() + ")");
            c.failed = true;
            return;
        }
        if (!plain) (kind->second == 1 ? c.startMarkers : c.readyMarkers).emplace_back(path, name);
        ++c.written;
        job.bytes += static_cast<int64_t>(bytes.size());
        stats->files++;
        stats->bytes += static_cast<int64_t>(bytes.size());
    };
    if (!toRead.empty()) {
        std::vector<Param> readKeys;
        const std::string readIn = KeysIn(toRead, &readKeys);
        readKeys.push_back(Param::Int(fileLimit_));
        read = conn.ExecRows(
            "SELECT md5, sample_type, name, bytes FROM result_files WHERE " + readIn +
                " AND bytes IS NOT NULL AND octet_length(bytes) <= $" + std::to_string(readKeys.size()) +
                " AND octet_length(name) <= " + std::to_string(kMaxNameBytes),
            readKeys, true, [&](const Result& row) {
                auto found = index.find({std::string(row.view(0, 0)), std::string(row.view(0, 1))});
                if (found != index.end() && !carried[found->second].failed)
                    place(jobs[found->second], carried[found->second], std::string(row.view(0, 2)),
                          row.view(0, 3));
                return true;
            });
    }
    for (size_t j = 0; j < jobs.size(); ++j) {
        Job& job = jobs[j];
        Carried& c = carried[j];
        // Start markers before ready markers: the ready marker is the very last file of the analysis.
        job.markers = std::move(c.startMarkers);
        job.markers.insert(job.markers.end(), c.readyMarkers.begin(), c.readyMarkers.end());
        if (!read || !c.refusal.empty()) {
            DiscardMarkers(&job);
            continue;
        }
        if (c.changed || (!c.failed && c.written != c.files.size())) {
            log_("Collect: a result file of " + AnalysisName(job.md5, job.type) +
                 " vanished from the database or changed while it was read; collected next round");
            stats->changed++;
            c.failed = true;
        }
        std::string hostsFile =
            results_ + std::string(exchange::kHostsFolder) + AnalysisName(job.md5, job.type) + ".txt";
        if (!c.failed) {
            if (IoStatus written = WriteUnflushed(hostsFile, c.where); !written) {
                round->WriteFailed("Collect: " + hostsFile + " cannot be written (" + written.cause() + ")");
                c.failed = true;
            }
        }
        if (c.failed)
            DiscardMarkers(&job);
        else
            batch->push_back(std::move(job));
    }
    return read;
}

// Makes a written batch durable and marks it collected: 1. its files, and its markers under temporary
// names, on disk; 2. the markers take their names, the ready marker last; 3. those on disk; 4. only then
// marked collected. A kill or a power cut at any point leaves no ready marker without its files, and
// nothing marked collected that is not on disk. One flush per step keeps the disk's work per batch, not
// per file. Returns false when the database failed.
bool Collector::CompleteBatch(Round* round, std::vector<Job>* batch, CollectStats* stats) {
    if (batch->empty()) return true;
    if (!FlushTree()) {
        for (auto& job : *batch) DiscardMarkers(&job);
        round->NotFlushed(static_cast<int>(batch->size()));
        return true;
    }
    std::vector<Job> complete;
    for (auto& job : *batch) {
        bool placed = true;
        for (auto& [temp, name] : job.markers) {
            if (placed && ::rename(temp.c_str(), (results_ + "ready/" + name).c_str()) == 0) {
                temp.clear();
                continue;
            }
            if (placed)
                round->WriteFailed("Collect: " + results_ + "ready/" + name + " cannot be written (" +
                                   IoStatus::Errno("rename").cause() + ")");
            placed = false;
            (void)RemoveFile(temp);  // best effort: a private temporary name
        }
        if (placed) complete.push_back(std::move(job));
    }
    if (complete.empty()) return true;
    if (!FlushTree()) {
        round->NotFlushed(static_cast<int>(complete.size()));
        return true;
    }
    // Collected only for the attempt that was written: a sample analysed again meanwhile is collected
    // again next round. The bytes leave the database later, in bulk (DeleteCollectedBytes).
    std::vector<const Job*> marked;
    bool ok = InTransaction(
        markConn_,
        [&] {
            for (const auto& job : complete) {
                Result mark =
                    markConn_.Exec("UPDATE analyses SET collected_ms = " + std::string(kServerNowMs) +
                                       " WHERE md5 = $1 AND sample_type = $2 AND attempt = $3 AND "
                                       "collected_ms = 0",
                                   {Param::Text(job.md5), Param::Text(job.type), Param::Int(job.attempt)});
                if (!mark.ok()) return false;
                if (mark.affected() == 0) continue;  // analysed again meanwhile; collected next round
                marked.push_back(&job);
            }
            return true;
        },
        nullptr);  // the round's failure takes the connection's last error
    if (!ok) return false;
    for (const Job* job : marked) {
        round->Collected(*job);
        toDelete_.push_back({job->md5, job->type, job->attempt});
        stats->analyses++;
        stats->elsewhere += job->elsewhere;
        sinceDeleted_ += job->bytes;
    }
    if (sinceDeleted_ >= kDeleteAfterBytes) return DeleteCollectedBytes(markConn_, stats);
    return true;
}

namespace {

// A text[] or bigint[] parameter: {"a","b"}. Only for plain keys and numbers, which need no escaping.
template <typename Field>
std::string ArrayOf(const std::vector<Collector::Marked>& keys, Field field) {
    std::string out = "{";
    for (const auto& key : keys) {
        if (out.size() > 1) out += ',';
        out += '"' + field(key) + '"';
    }
    return out + "}";
}

}  // namespace

bool Collector::DeleteCollectedBytes(Connection& conn, CollectStats* stats) {
    if (toDelete_.empty()) return true;
    auto start = std::chrono::steady_clock::now();
    // One statement for the analyses marked collected by this collector (or left marked by a killed one,
    // their ready marker on disk), for the attempt that was written: a mark set by anyone else deletes
    // nothing. A worker that completes the sample again meanwhile replaces its files and starts a new
    // attempt in one transaction, so its new files are never taken.
    if (!conn.Exec(
                 "DELETE FROM result_files r USING analyses a, unnest($1::text[], $2::text[], $3::bigint[]) "
                 "k(md5, sample_type, attempt) WHERE a.md5 = k.md5 AND a.sample_type = k.sample_type AND "
                 "a.attempt = k.attempt AND a.collected_ms <> 0 AND r.md5 = a.md5 AND r.sample_type = "
                 "a.sample_type",
                 {Param::Text(ArrayOf(toDelete_, [](const Marked& m) { return m.md5; })),
                  Param::Text(ArrayOf(toDelete_, [](const Marked& m) { return m.type; })),
                  Param::Text(ArrayOf(toDelete_, [](const Marked& m) { return std::to_string(m.attempt); }))})
             .ok())
        return false;
    toDelete_.clear();
    sinceDeleted_ = 0;
    stats->deleteSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return true;
}

bool Collector::ListUnusableKeys(Connection& conn, CollectStats* stats) {
    // Their texts are fetched cut short: they might be of any size.
    Result unusable = conn.Exec(
        "SELECT left(a.md5, 40), octet_length(a.md5), left(a.sample_type, 70), octet_length(a.sample_type), "
        "a.attempt, left(a.host, 101), count(*) OVER () FROM analyses a WHERE a.collected_ms = 0 AND NOT "
        "coalesce(" +
        std::string(kPlainKeys) + ", false) ORDER BY a.finished_ms LIMIT 1000");
    if (!unusable.ok()) return false;
    for (int i = 0; i < unusable.rows(); ++i) {
        const std::string md5 = unusable.text(i, 0), type = unusable.text(i, 2);
        const bool md5Plain =
            unusable.integer(i, 1) == static_cast<long long>(md5.size()) && exchange::IsMd5Digest(md5);
        SayOnce(
            "unusable\t" + md5 + "\t" + unusable.text(i, 1) + "\t" + type + "\t" + unusable.text(i, 3) +
                "\t" + unusable.text(i, 4),
            "Collect: an analysis with MD5 \"" + Shown(md5) + "\" (" + unusable.text(i, 1) +
                " bytes) and sample-type \"" + Shown(type) + "\" (" + unusable.text(i, 3) +
                " bytes), attempt " + unusable.text(i, 4) + ", from " + Shown(unusable.text(i, 5)) +
                " refused, left pending: " +
                (md5Plain ? "its sample-type is not a plain name (1 to " +
                                std::to_string(exchange::kMaxTypeName) + " letters, digits, \"_\" and \"-\")"
                          : std::string("its MD5 is not 32 lower-case hexadecimal digits")));
    }
    if (unusable.rows() > 0) stats->refused += static_cast<int>(unusable.integer(0, 6));
    return true;
}

bool Collector::FindLeftovers(Connection& conn) {
    int unmarked = 0;
    bool ok = conn.ExecRows(
        "SELECT DISTINCT a.md5, a.sample_type, a.attempt FROM result_files r JOIN analyses a ON a.md5 = "
        "r.md5 "
        "AND a.sample_type = r.sample_type WHERE a.collected_ms <> 0 AND " +
            std::string(kPlainKeys),
        {}, false, [&](const Result& row) {
            Marked key{row.text(0, 0), row.text(0, 1), row.integer(0, 2)};
            if (!exchange::IsMd5Digest(key.md5) || !exchange::IsPlainTypeName(key.type)) return true;
            const std::string prefix = exchange::ResultPrefix(key.md5, exchange::kWorkerMachine, key.type);
            if (IsRegularFile(results_ + "ready/" + exchange::ReadyMarkerName(prefix))) {
                toDelete_.push_back(std::move(key));
                return true;
            }
            ++unmarked;
            SayOnce("unmarked\t" + key.md5 + "\t" + key.type + "\t" + std::to_string(key.attempt),
                    "Collect: " + AnalysisName(key.md5, key.type) + " (attempt " +
                        std::to_string(key.attempt) +
                        ") is marked collected, but its ready marker is not in the results tree; its files "
                        "stay in the database");
            return true;
        });
    unmarkedLeft_ = unmarked;
    return ok;
}

bool Collector::CollectPending(CollectStats* stats) {
    treeFailed_ = false;
    // The listening session lost (a server restart while idle): the others went with it, and start
    // afresh too rather than meet the outage (and say it) again one by one.
    if (!conn_.connected()) {
        markConn_.Drop();
        for (auto& conn : readConns_) conn->Drop();
    }
    if (!PrepareTree()) {
        treeFailed_ = true;
        return false;
    }
    // Stages that overlap: readers, each on a connection of its own, take analyses from the database
    // and write their files, while the completing thread, on another, flushes each written batch and
    // marks it collected. The server sends to one reader while it prepares for the other, and the disk
    // writes while the database sends.
    Round round;
    CollectStats completed;
    std::thread completer([&] {
        while (auto batch = round.Next()) {
            if (!CompleteBatch(&round, &*batch, &completed)) {
                round.Fail(markConn_.lastError());
                return;
            }
        }
    });
    std::vector<CollectStats> read(kReaders);
    // A reader goes on past what it refuses or cannot write, until the listing has reached the end.
    auto reader = [&](Connection& conn, CollectStats* readStats) {
        while (!round.failed()) {
            std::vector<Job> batch;
            bool listed = false;
            if (!WriteBatch(conn, &round, &batch, &listed, readStats)) {
                round.Fail(conn.lastError());
                return;
            }
            if (!batch.empty() && !round.Hand(std::move(batch))) return;
            if (!listed) return;
        }
    };
    std::vector<std::thread> readers;
    for (size_t i = 1; i < kReaders; ++i)
        readers.emplace_back(reader, std::ref(*readConns_[i - 1]), &read[i]);
    reader(conn_, &read[0]);
    for (auto& thread : readers) thread.join();
    round.ReadersDone();
    completer.join();
    for (const auto& r : read) {
        stats->files += r.files;
        stats->bytes += r.bytes;
        stats->refused += r.refused;
        stats->changed += r.changed;
    }
    stats->analyses += completed.analyses;
    stats->elsewhere += completed.elsewhere;
    stats->deleteSeconds += completed.deleteSeconds;
    stats->roundLimited = round.limited();
    auto [failures, first] = round.writeFailures();
    stats->unwritable += failures + round.notFlushed();
    // Said once, not once per analysis and round: a full disk would fill the log every few seconds.
    if (failures > 0) {
        if (!writeFailureLogged_)
            log_(first + "; " + std::to_string(failures) +
                 " analyses not collected, tried again each round (said again only after a round that "
                 "wrote all it took)");
        writeFailureLogged_ = true;
    } else if (!round.failed()) {
        writeFailureLogged_ = false;
    }
    // The bytes of what this round collected, then of what an earlier run marked and killed before it
    // deleted them (their ready markers on disk).
    bool ok = !round.failed() && ListUnusableKeys(conn_, stats) && DeleteCollectedBytes(conn_, stats) &&
              FindLeftovers(conn_) && DeleteCollectedBytes(conn_, stats);
    stats->markedNotWritten = unmarkedLeft_;
    {
        // A line said once is forgotten when a complete round no longer meets its analysis, so the set
        // holds only what is pending.
        std::lock_guard lock(saidMutex_);
        if (ok && !stats->roundLimited) said_ = std::move(saidThisRound_);
        saidThisRound_.clear();
    }
    if (!ok) {
        lastFailure_ = round.failed() ? round.cause() : conn_.lastError();
        // Every connection starts again after the caller's wait for the server.
        conn_.Drop();
        markConn_.Drop();
        for (auto& conn : readConns_) conn->Drop();
        return false;
    }
    return true;
}

int Collector::ClaimTree() {
    // The tree as this host sees it: its name and the folder with links resolved.
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string folder = results_;
    if (char* real = ::realpath(results_.c_str(), nullptr)) {
        folder = std::string(real) + "/";
        std::free(real);
    }
    const std::string tree = std::string(host) + ":" + folder;
    Result r = conn_.Exec("SELECT sandock_claim_tree($1)", {Param::Text(tree)});
    if (!r.ok() || r.rows() != 1) {
        log_("Collect: the queue database cannot be used: the central tree could not be recorded (" +
             Printable(conn_.lastError()) + ")");
        return exit_status::kRefusedByQueue;
    }
    if (r.text(0, 0) == "ok") return 0;
    log_("Collect: the queue " + conn_.target().display + " is collected into " + Printable(r.text(0, 0)) +
         " already, not into " + Printable(tree) +
         ": one collector per queue (docs/scale-out.md says how to move the tree)");
    return exit_status::kConfiguration;
}

int Collector::GiveUpConnecting() {
    if (conn_.refused()) {
        log_("Collect: the queue database " + conn_.target().display + " refused this collector (" +
             Printable(conn_.lastError()) + "); giving up");
        return exit_status::kRefusedByQueue;
    }
    log_("Collect: the queue database " + conn_.target().display + " could not be reached (" +
         Printable(conn_.lastError()) + "); giving up");
    return 1;
}

int Collector::Run(bool follow, const std::atomic<bool>& stop, std::chrono::milliseconds unreachableLimit) {
    auto stopped = [&] { return stop.load(); };
    if (!conn_.ConnectWithBackoff(unreachableLimit, stopped)) {
        if (stop) return 0;
        return GiveUpConnecting();
    }
    std::string error;
    if (!CheckSchema(conn_, &error)) {
        log_("Collect: the queue database cannot be used: " + error);
        return exit_status::kRefusedByQueue;
    }
    if (const std::string warning = SingleRoleWarning(conn_); !warning.empty()) log_("Collect: " + warning);
    if (const int refused = ClaimTree(); refused != 0) return refused;
    CollectStats total;
    // Between failed rounds; the outage itself is waited out by ConnectWithBackoff.
    Backoff retry(std::chrono::milliseconds(250), std::chrono::seconds(30));
    bool failureLogged = false;
    // A single round whose statements the server keeps refusing gives up as an unreachable one does.
    // (A flag beside the time rather than an optional, which GCC's -O2 takes for used uninitialised.)
    bool failing = false;
    std::chrono::steady_clock::time_point failingSince{};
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
            if (treeFailed_) {
                // PrepareTree said why; a folder that cannot be used ends a single round.
                if (!follow) return 1;
            } else if (conn_.TryConnect() && !failureLogged) {
                // The server answers, so it refused a statement: said once until a round succeeds.
                // (An outage is logged once by the connections.)
                log_("Collect: the queue database refused a statement (" + Printable(lastFailure_) +
                     "); trying again with back-off");
                failureLogged = true;
            }
            if (!failing) failingSince = std::chrono::steady_clock::now();
            failing = true;
            if (!follow && !treeFailed_ &&
                std::chrono::steady_clock::now() - failingSince >= unreachableLimit) {
                log_("Collect: the queue database " + conn_.target().display + " kept failing for " +
                     std::to_string(
                         std::chrono::duration_cast<std::chrono::seconds>(unreachableLimit).count()) +
                     " s (" + Printable(lastFailure_) + "); giving up");
                return 1;
            }
            auto until = std::chrono::steady_clock::now() + retry.Next();
            while (!stop && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stop) return 0;
            if (!conn_.ConnectWithBackoff(follow ? std::chrono::hours(24 * 365) : unreachableLimit,
                                          stopped)) {
                if (stop) return 0;
                return GiveUpConnecting();
            }
            continue;
        }
        retry.Reset();
        failureLogged = false;
        failing = false;
        if (round.roundLimited) continue;  // more than a round's bytes wait: on at once
        if (!follow) {
            if (round.left() == 0) return 0;
            log_("Collect: " + std::to_string(round.left()) + " analyses were left in the database (" +
                 std::to_string(round.refused) + " refused, " + std::to_string(round.unwritable) +
                 " not writable, " + std::to_string(round.changed) + " changed while read, " +
                 std::to_string(round.markedNotWritten) +
                 " marked collected without their ready marker); see the lines above");
            return 1;
        }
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

}  // namespace sandock::queue
