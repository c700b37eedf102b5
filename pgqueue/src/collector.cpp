#include "sandock/pgqueue/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/pgqueue/schema.h"
#include "sandock/text.h"

namespace sandock::pgqueue {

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
    bool Take(const Job& job) {
        std::lock_guard lock(mutex_);
        return taken_.emplace(job.md5, job.type).second;
    }
    void Collected(const Job& job) {
        std::lock_guard lock(mutex_);
        taken_.erase({job.md5, job.type});
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return taken_.size();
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
    bool readersDone_ = false, failed_ = false;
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
      results_(std::move(resultsDir)) {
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
template <typename JobList>
std::string KeysIn(const JobList& jobs, std::vector<Param>* params) {
    std::string sql = "(md5, sample_type) IN (";
    for (const auto& job : jobs) {
        if (!params->empty()) sql += ", ";
        params->push_back(Param::Text(job.md5));
        params->push_back(Param::Text(job.type));
        sql += "($" + std::to_string(params->size() - 1) + ", $" + std::to_string(params->size()) + ")";
    }
    return sql + ")";
}

}  // namespace

// Lists up to one batch of analyses not in hand (at most kBatch of them, or kBatchBytes of result
// files) and writes their files into the tree, the markers only as temporary files in "ready/" (moved
// into place once the batch is on disk), and their hosts files. Three statements per batch: the
// analyses, the list of their files, and all the files' bytes, read row by row as the server sends
// them. An analysis whose files cannot all be written is left out (its key stays in hand: tried again
// next round). False when the database failed.
bool Collector::WriteBatch(Connection& conn, Round* round, std::vector<Job>* batch, CollectStats* stats) {
    std::vector<Job> jobs;
    int64_t batchBytes = 0;
    // The listing skips nothing: analyses in hand (this round's, the other reader's) are passed over
    // here. Readers that list at the same moment see the same first analyses; the one that finds them
    // all taken lists again rather than ending while analyses wait.
    for (size_t limit = kBatch + round->Count(); jobs.empty();) {
        Result pending = conn.Exec(
            "SELECT a.md5, a.sample_type, a.attempt, a.host, a.owner, (SELECT coalesce(sum(r.size), 0) "
            "FROM result_files r WHERE r.md5 = a.md5 AND r.sample_type = a.sample_type AND r.bytes IS NOT "
            "NULL) FROM analyses a WHERE a.collected_ms = 0 ORDER BY a.finished_ms LIMIT " +
            std::to_string(limit));
        if (!pending.ok()) return false;
        for (int i = 0; i < pending.rows() && jobs.size() < kBatch && batchBytes < kBatchBytes; ++i) {
            Job job{pending.text(i, 0), pending.text(i, 1), pending.integer(i, 2), pending.text(i, 3),
                    pending.text(i, 4)};
            if (!round->Take(job)) continue;
            batchBytes += pending.integer(i, 5);
            jobs.push_back(std::move(job));
        }
        if (static_cast<size_t>(pending.rows()) < limit) break;  // every pending analysis was seen
        // A full listing all in hand: the others hold at least as many as it showed, so the next listing
        // (past what they hold now, or fresh where they collected meanwhile) shows new analyses.
        limit = kBatch + round->Count();
    }
    if (jobs.empty()) return true;

    std::vector<Param> keys;
    const std::string keysIn = KeysIn(jobs, &keys);
    Result files = conn.Exec(
        "SELECT md5, sample_type, name, bytes IS NULL, host_path FROM result_files WHERE " + keysIn, keys);
    if (!files.ok()) return false;
    enum class Kind { Plain, StartMarker, ReadyMarker };
    struct Carried {
        std::map<std::string, Kind> files;  // by name
        std::string where;                  // the hosts file
        size_t written = 0;
        bool failed = false;
        std::vector<std::pair<std::string, std::string>> startMarkers, readyMarkers;
    };
    std::map<std::pair<std::string, std::string>, size_t> index;
    std::vector<Carried> carried(jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
        index[{jobs[j].md5, jobs[j].type}] = j;
        carried[j].where = "host = " + jobs[j].host + "\nowner = " + jobs[j].owner + "\n";
    }
    for (int i = 0; i < files.rows(); ++i) {
        auto found = index.find({files.text(i, 0), files.text(i, 1)});
        if (found == index.end()) continue;
        Job& job = jobs[found->second];
        Carried& c = carried[found->second];
        std::string name = files.text(i, 2);
        if (!SafeResultName(name, job.md5)) {
            log_("Collect: " + job.md5 + "+" + job.type + " from " + job.host +
                 ": a result name is not a plain file name beginning with the MD5, left out");
            continue;
        }
        if (files.text(i, 3) == "t") {
            c.where += "elsewhere = " + name + " " + files.text(i, 4) + "\n";
            ++job.elsewhere;
            continue;
        }
        c.files[name] = EndsWith(name, MarkerSuffix(exchange::kReadyMarker))   ? Kind::ReadyMarker
                        : EndsWith(name, MarkerSuffix(exchange::kStartMarker)) ? Kind::StartMarker
                                                                               : Kind::Plain;
    }

    auto place = [&](Job& job, Carried& c, const std::string& name, std::string_view bytes) {
        auto kind = c.files.find(name);
        if (kind == c.files.end()) return;  // left out above, or stored after the list was read
        // A marker is staged under a temporary name (swept at start when a kill leaves it) and takes its
        // own name only once the batch is on disk.
        const bool plain = kind->second == Kind::Plain;
        const std::string path =
            plain ? results_ + name : results_ + "ready/" + std::string(kCopyTempPrefix) + name;
        if (IoStatus written = WriteUnflushed(path, bytes); !written) {
            round->WriteFailed("Collect: " + path + " cannot be written (" + written.cause() + ")");
            c.failed = true;
            return;
        }
        if (!plain)
            (kind->second == Kind::StartMarker ? c.startMarkers : c.readyMarkers).emplace_back(path, name);
        ++c.written;
        job.bytes += static_cast<int64_t>(bytes.size());
        stats->files++;
        stats->bytes += static_cast<int64_t>(bytes.size());
    };
    bool read = conn.ExecRows(
        "SELECT md5, sample_type, name, bytes FROM result_files WHERE " + keysIn + " AND bytes IS NOT NULL",
        keys, true, [&](const Result& row) {
            auto found = index.find({std::string(row.view(0, 0)), std::string(row.view(0, 1))});
            if (found != index.end() && !carried[found->second].failed)
                place(jobs[found->second], carried[found->second], std::string(row.view(0, 2)),
                      row.view(0, 3));
            return true;
        });
    for (size_t j = 0; j < jobs.size(); ++j) {
        Job& job = jobs[j];
        Carried& c = carried[j];
        // Start markers before ready markers: the ready marker is the very last file of the analysis.
        job.markers = std::move(c.startMarkers);
        job.markers.insert(job.markers.end(), c.readyMarkers.begin(), c.readyMarkers.end());
        if (!read) {
            DiscardMarkers(&job);
            continue;
        }
        if (!c.failed && c.written != c.files.size()) {
            log_("Collect: a result file of " + job.md5 + "+" + job.type +
                 " vanished from the database; collected next round");
            c.failed = true;
        }
        std::string hostsFile =
            results_ + std::string(exchange::kHostsFolder) + job.md5 + "+" + job.type + ".txt";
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
    if (complete.empty() || !FlushTree()) return true;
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
        stats->analyses++;
        stats->elsewhere += job->elsewhere;
        sinceDeleted_ += job->bytes;
    }
    if (sinceDeleted_ >= kDeleteAfterBytes) return DeleteCollectedBytes(markConn_, stats);
    return true;
}

bool Collector::DeleteCollectedBytes(Connection& conn, CollectStats* stats) {
    auto start = std::chrono::steady_clock::now();
    // One statement for every collected analysis. A worker that completes the sample again meanwhile
    // replaces its files and clears collected in one transaction, so its new files are never taken.
    if (!conn.Exec("DELETE FROM result_files r USING analyses a WHERE a.md5 = r.md5 AND a.sample_type = "
                   "r.sample_type AND a.collected_ms <> 0")
             .ok())
        return false;
    sinceDeleted_ = 0;
    stats->deleteSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return true;
}

bool Collector::CollectPending(CollectStats* stats) {
    treeFailed_ = false;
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
    auto reader = [&](Connection& conn, CollectStats* readStats) {
        for (;;) {
            std::vector<Job> batch;
            if (!WriteBatch(conn, &round, &batch, readStats)) {
                round.Fail(conn.lastError());
                return;
            }
            // Nothing left, or nothing of this batch could be written (a full disk): the next round.
            if (batch.empty() || !round.Hand(std::move(batch))) return;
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
    }
    stats->analyses += completed.analyses;
    stats->elsewhere += completed.elsewhere;
    stats->deleteSeconds += completed.deleteSeconds;
    // Said once, not once per analysis and round: a full disk would fill the log every few seconds.
    if (auto [failures, first] = round.writeFailures(); failures > 0) {
        if (!writeFailureLogged_)
            log_(first + "; " + std::to_string(failures) +
                 " analyses not collected, tried again each round (said again only after a round that "
                 "wrote all it took)");
        writeFailureLogged_ = true;
    } else if (!round.failed()) {
        writeFailureLogged_ = false;
    }
    // The bytes of what this round collected (and of an earlier run killed before it deleted them).
    if (round.failed() || !DeleteCollectedBytes(conn_, stats)) {
        lastFailure_ = round.failed() ? round.cause() : conn_.lastError();
        // Every connection starts again after the caller's wait for the server.
        conn_.Drop();
        markConn_.Drop();
        for (auto& conn : readConns_) conn->Drop();
        return false;
    }
    return true;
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
    if (!CheckSchema(conn_, &error)) {
        log_("Collect: the queue database cannot be used: " + error);
        return 1;
    }
    if (const std::string warning = SingleRoleWarning(conn_); !warning.empty()) log_("Collect: " + warning);
    CollectStats total;
    // Between failed rounds; the outage itself is waited out by ConnectWithBackoff.
    Backoff retry(std::chrono::milliseconds(250), std::chrono::seconds(30));
    bool failureLogged = false;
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
                log_("Collect: the queue database refused a statement (" + lastFailure_ +
                     "); trying again with back-off");
                failureLogged = true;
            }
            auto until = std::chrono::steady_clock::now() + retry.Next();
            while (!stop && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stop) return 0;
            if (!conn_.ConnectWithBackoff(follow ? std::chrono::hours(24 * 365) : unreachableLimit,
                                          stopped)) {
                if (stop) return 0;
                log_("Collect: the queue database " + conn_.target().display + " could not be reached (" +
                     conn_.lastError() + "); giving up");
                return 1;
            }
            continue;
        }
        retry.Reset();
        failureLogged = false;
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
