// The sample loop of a worker that shares a sample queue with others (profile key samplequeue): every
// pass feeds the queue with what the sample source holds, then claims one analysis after another,
// renewing its lease while the analysis runs, until nothing is left for its sample-types.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "sandock/error_report.h"
#include "sandock/exchange.h"
#include "sandock/exit_status.h"
#include "sandock/fs.h"
#include "sandock/queue/connection.h"
#include "sandock/worker/filing_rules.h"
#include "sandock/worker/queue_transfer.h"
#include "sandock/worker/sample_source.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

namespace {

constexpr int kDefaultLeaseSeconds = 60;
// How long a worker waits for work at a time while other workers still hold claims (one of them may
// die and leave its sample to this one).
constexpr int kQueueWaitMs = 5000;
constexpr size_t kEnqueueBatch = 200;
// While the queue's database is down or restarting, a worker asks again after waits that double from
// the first to the longest; a run that is not persistent gives up its pass after the limit (a
// persistent one looks again at its next pass).
constexpr auto kOutageFirstWait = std::chrono::milliseconds(250);
constexpr auto kOutageLongestWait = std::chrono::milliseconds(8000);
constexpr auto kOutageLimit = std::chrono::minutes(30);
// An outage shorter than this (a server restart) that loses nothing is told in one line when it ends;
// a longer one also when it is noticed this long.
constexpr auto kQuietOutage = std::chrono::seconds(5);
// How much of a refused row's text a log line shows.
constexpr size_t kRefusedRowShown = 100;

int LeaseSeconds() {
    // Tests shorten the lease so that a killed worker's sample comes back quickly.
    if (const char* env = std::getenv("SANDOCK_QUEUE_LEASE_SECONDS")) {
        int v = std::atoi(env);
        if (v >= 1 && v <= 3600) return v;
    }
    return kDefaultLeaseSeconds;
}

std::string OwnerName(const std::string& profileName) {
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host) + ":" + std::to_string(::getpid()) + ":" + profileName;
}

std::string Parent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The worker's copy of a sample brought from the queue; removed when the analysis is over.
struct FetchedSample {
    std::string path;
    FetchedSample() = default;
    FetchedSample(const FetchedSample&) = delete;
    FetchedSample& operator=(const FetchedSample&) = delete;
    ~FetchedSample() {
        // A copy that cannot be removed is replaced by the next fetch of the same sample.
        if (!path.empty()) (void)RemoveFile(path);
    }
};

std::string RealPath(const std::string& path) {
    std::string out;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        out = real;
        std::free(real);
    }
    return out;
}

// Renews a lease from a thread of its own, over a connection of its own, while the worker's single
// thread runs the analysis (which may wait on a VM command or a script for long). The lease thus
// depends on the worker being alive, not on the sum of the time-outs.
class LeaseKeeper {
  public:
    LeaseKeeper(std::string queueText, QueueOptions options, Lease lease)
        : queueText_(std::move(queueText)), options_(std::move(options)), lease_(std::move(lease)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~LeaseKeeper() { Stop(); }
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Whether a renewal found the lease gone (another worker holds the sample now).
    bool lost() {
        std::lock_guard<std::mutex> lock(m_);
        return lost_;
    }
    std::string lastError() {
        std::lock_guard<std::mutex> lock(m_);
        return error_;
    }

  private:
    void Run() {
        const auto every = std::chrono::milliseconds(std::max(1, options_.leaseSeconds) * 1000 / 4);
        std::unique_ptr<SampleQueue> queue;
        std::unique_lock<std::mutex> lock(m_);
        while (!stop_) {
            if (cv_.wait_for(lock, every, [this] { return stop_; })) break;
            lock.unlock();
            std::string error;
            QueueStatus status = QueueStatus::Error;
            if (!queue) queue = OpenSampleQueue(queueText_, options_, &error);
            if (queue) status = queue->Heartbeat(lease_, &error);
            // A renewal that fails is tried again at the next turn; the lease outlasts several turns.
            if (status == QueueStatus::Error) queue.reset();
            lock.lock();
            if (status == QueueStatus::Fenced) lost_ = true;
            // A renewal that failed and then went through lost nothing: not worth a line.
            error_ = status == QueueStatus::Error ? error : "";
        }
    }

    std::string queueText_;
    QueueOptions options_;
    Lease lease_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false, lost_ = false;
    std::string error_;
    std::thread thread_;
};

// The waits of one outage of the queue's database.
class OutageWait {
  public:
    // Waits the next step, in short slices so that a stop request is seen soon. False when stop() said
    // so or the outage has lasted longer than the limit.
    bool Next(const std::function<bool()>& stop) {
        const auto now = std::chrono::steady_clock::now();
        if (wait_.count() == 0) {
            since_ = now;
            wait_ = kOutageFirstWait;
        } else if (now - since_ > kOutageLimit) {
            return false;
        }
        for (const auto until = now + wait_; std::chrono::steady_clock::now() < until;) {
            if (stop()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        wait_ =
            std::min(wait_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kOutageLongestWait));
        return !stop();
    }
    void Reset() { wait_ = std::chrono::milliseconds(0); }
    bool overLimit() const { return std::chrono::steady_clock::now() - since_ > kOutageLimit; }
    // How long the outage has lasted (0 before its first wait).
    std::chrono::milliseconds elapsed() const {
        if (wait_.count() == 0) return std::chrono::milliseconds(0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     since_);
    }

  private:
    std::chrono::steady_clock::time_point since_;
    std::chrono::milliseconds wait_{0};
};

// How a row the queue gave up on is named in a log line: a well-formed one by its result prefix; any
// other made printable and cut, never raw (another host may have written it).
std::string GivenUpLabel(const QueueId& id) {
    if (exchange::IsMd5Digest(id.md5) && !HasControlCharacters(id.type))
        return exchange::ResultPrefix(id.md5, exchange::kWorkerMachine, id.type);
    return PrintableHead(id.md5 + "+" + id.type, kRefusedRowShown);
}

QueueOptions WorkerQueueOptions(const std::string& profileName) {
    QueueOptions options;
    options.owner = OwnerName(profileName);
    options.leaseSeconds = LeaseSeconds();
    return options;
}

}  // namespace

void QueueSource::FeedQueue(bool laterPass, bool directoryMode) {
    SANDOCK_STEP();
    // A worker without a sample source of its own only claims.
    if (s_.samplesource.empty()) return;
    std::vector<std::string> paths;
    if (directoryMode) {
        if (!listing_.Open(s_.samplesource)) {
            log_.ReportMissingTool(
                "find", "Samplesource could not be listed: find could not be started! ... No samples.");
        }
        std::string path;
        while (listing_.Next(port_, path)) paths.push_back(path);
        listing_.Close();
    } else {
        paths.push_back(s_.samplesource);
    }
    if (!s_.persistence) {
        log_.Log("Checking samplesource");
        log_.Log("Analyzing " + std::to_string(paths.size()) + " samples");
    }

    const std::string readyDirectory = s_.resultsDirectory + std::string(exchange::kReadyFolder);
    std::vector<QueueItem> items;
    std::vector<QueueId> again;
    size_t queued = 0;
    bool failing = false;
    auto flush = [&] {
        if (items.empty() || failing) return;
        std::vector<EnqueueResult> results;
        std::string error;
        if (!queue_->Enqueue(items, &results, &error)) {
            if (!queueFailing_)
                log_.Log("Sample queue could not be fed (" + Printable(error) + "): " + queue_->Describe());
            // Fed again once the queue answers (see QueueLoop).
            failing = queueFailing_ = true;
        }
        for (size_t i = 0; i < results.size(); ++i) {
            if (results[i].outcome == EnqueueOutcome::Queued) ++queued;
            if (results[i].outcome == EnqueueOutcome::Rejected)
                log_.Log("Sample not queued (" + results[i].why + "): " + Printable(items[i].path));
        }
        items.clear();
    };
    for (const std::string& path : paths) {
        if (path.find_first_of("\r\n") != std::string::npos) {
            if (!laterPass) log_.Log("Sample skipped, its path holds a line break: " + Printable(path));
            continue;
        }
        std::string why;
        if (directoryMode && !scope_.Contains(path, &why)) {
            if (!laterPass) log_.Log("Sample skipped (" + why + "): " + Printable(path));
            continue;
        }
        // Every worker of the queue must find the file by this name, whatever its own directory.
        const std::string parent = RealPath(Parent(path));
        if (parent.empty()) continue;
        const size_t slash = path.find_last_of('/');
        const std::string absolute = (parent == "/" ? "" : parent) + "/" +
                                     (slash == std::string::npos ? path : path.substr(slash + 1));
        std::string md5;
        std::optional<Typing> typing = facts_.Type(path, directoryMode, &md5);
        if (!typing) continue;
        if (typing->candidates.empty() && !laterPass)
            log_.Log(md5 + ": Unsupported filetype (" + Printable(typing->description) + ")");
        for (const SampleType* type : typing->candidates) {
            QueueItem item;
            item.id = {md5, type->name};
            item.path = absolute;
            item.extension = Extension(path);
            const std::string prefix = exchange::ResultPrefix(md5, exchange::kWorkerMachine, type->name);
            // The ready markers say what is done: a lost queue is rebuilt from them.
            item.alreadyDone =
                MarkerPresent(readyDirectory + exchange::ReadyMarkerName(prefix)) && !s_.override;
            if (s_.override && !laterPass) again.push_back(item.id);
            items.push_back(std::move(item));
        }
        if (items.size() >= kEnqueueBatch) flush();
    }
    flush();
    if (!again.empty() && !failing) {
        std::string error;
        if (!queue_->Requeue(again, &error))
            log_.Log("Sample queue could not put done samples back (" + Printable(error) +
                     "): " + queue_->Describe());
    }
    if (queued > 0 && !s_.persistence) log_.Log("Queued " + std::to_string(queued) + " new analyses");
}

void QueueSource::QueueProgress(const std::string& last) {
    std::vector<std::string> types;
    for (const SampleType& t : s_.types) {
        if (t.active) types.push_back(t.name);
    }
    QueueCounts counts;
    std::string error;
    StatusUpdate u;
    u.actual = "";
    if (!last.empty()) u.last = last;
    // Progress means the queue's: done (or failed) of all analyses this worker's sample-types share.
    if (queue_->Counts(types, &counts, &error)) {
        u.progressmax = counts.total();
        u.progressact = counts.done + counts.failed;
    }
    status_.Update(u);
}

AnalysisEnd QueueSource::QueueLoop(bool laterPass, bool directoryMode) {
    SANDOCK_STEP();
    if (!queue_ || queueText_ != s_.sampleQueue) {
        queue_.reset();
        std::string error;
        queue_ = OpenSampleQueue(s_.sampleQueue, WorkerQueueOptions(profileName_), &error);
        if (!queue_) {
            log_.Log("Sample queue could not be opened (" + Printable(error) + ")! ... No samples.");
            // A server that answers and refuses (password, role, rights, no queue, another version), or a
            // database file that cannot be used: waiting changes neither.
            abortStatus_ = queue::IsPostgresqlUri(s_.sampleQueue) ? exit_status::kRefusedByQueue
                                                                  : exit_status::kConfiguration;
            return AnalysisEnd::Done;
        }
        queueText_ = s_.sampleQueue;
        log_.Log("Sample queue: " + queue_->Describe());
        if (const std::string warning = queue_->TrustWarning(); !warning.empty()) log_.Log(warning);
    }
    FeedQueue(laterPass, directoryMode);

    std::vector<std::string> types;
    for (const SampleType& t : s_.types) {
        if (t.active) types.push_back(t.name);
    }
    QueueProgress("");
    const SampleQueue::Waiter waiter = [this](int fd, int ms) {
        if (fd < 0)
            port_.Sleep(ms);
        else
            port_.WaitReadableFor(fd, ms);
    };
    // A database that is down or restarting is waited for: one line when the outage begins, one when
    // it ends; then what could not be fed meanwhile is fed.
    OutageWait outage;
    const auto stopRequested = [this] { return status_.ReadQuit() != 0; };
    // Whether the outage was told when it began (feeding says so at once).
    bool outageLogged = queueFailing_;
    std::string outageCause;
    auto waitForQueue = [&](const std::string& error) {
        if (!queueFailing_) outageCause = error;
        queueFailing_ = true;
        const bool waited = outage.Next(stopRequested);
        if (!outageLogged && (!waited || outage.elapsed() >= kQuietOutage)) {
            log_.Log("Sample queue could not be read (" + Printable(outageCause) +
                     "), waiting for it with back-off: " + queue_->Describe());
            outageLogged = true;
        }
        if (waited) return true;
        if (outage.overLimit())
            log_.Log("Sample queue still could not be read after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::minutes>(kOutageLimit).count()) +
                     " minutes, pass ended: " + queue_->Describe());
        return false;
    };
    auto queueAnswered = [&](std::chrono::milliseconds lasted) {
        queueFailing_ = false;
        if (outageLogged)
            log_.Log("Sample queue answers again: " + queue_->Describe());
        else
            log_.Log("Sample queue did not answer for " + std::to_string((lasted.count() + 999) / 1000) +
                     " s (" + Printable(outageCause) + "), answers again: " + queue_->Describe());
        outageLogged = false;
        FeedQueue(true, directoryMode);
    };
    while (true) {
        SANDOCK_STEP();
        if (status_.ReadQuit() != 0) break;
        ClaimResult claim;
        std::string error;
        QueueStatus status = queue_->Claim(types, &claim, &error);
        for (const GivenUp& g : claim.givenUp) {
            log_.Log(GivenUpLabel(g.id) + ": marked failed in the sample queue (" + Printable(g.failure) +
                     "): " + Printable(g.path));
        }
        if (status == QueueStatus::Error) {
            if (waitForQueue(error)) continue;
            break;
        }
        const std::chrono::milliseconds lasted = outage.elapsed();
        outage.Reset();
        if (queueFailing_) {
            queueAnswered(lasted);
            if (!claim.lease) continue;  // what was fed just now is claimed next
        }
        if (!claim.lease) {
            // Others still at work: one of them may die and leave its sample to this worker. A
            // persistent run looks again at its next pass instead.
            if (s_.persistence) break;
            QueueCounts counts;
            if (!queue_->Counts(types, &counts, &error)) {
                if (waitForQueue(error)) continue;
                break;
            }
            if (counts.claimed > 0) {
                (void)queue_->WaitForWork(types, kQueueWaitMs, waiter);  // claimed next turn, or waited
                QueueProgress("");
                continue;
            }
            break;
        }
        if (const std::string refusal = ClaimedRowRefusal(*claim.lease, types); !refusal.empty()) {
            RefuseClaimed(*claim.lease, refusal);
            QueueProgress("");
            continue;
        }
        AnalysisEnd end = AnalyseClaimed(*claim.lease);
        QueueProgress(claim.lease->path);
        if (end == AnalysisEnd::EndPass || end == AnalysisEnd::Emergency) return end;
    }
    return AnalysisEnd::Done;
}

void QueueSource::RefuseClaimed(const Lease& lease, const std::string& refusal) {
    // Neither analysed nor tried again: the row stays as it is, failed, for the operator to look at.
    const std::string row = PrintableHead(lease.id.md5 + "+" + lease.id.type, kRefusedRowShown);
    std::string error;
    bool final = false;
    switch (queue_->Fail(lease, refusal, false, &final, &error)) {
        case QueueStatus::Ok:
            log_.Log("Sample queue row refused, marked failed (" + refusal + "): " + row);
            break;
        case QueueStatus::Fenced:
            log_.Log("Sample queue row refused (" + refusal + "), its lease was lost meanwhile: " + row);
            break;
        case QueueStatus::Error:
            log_.Log("Sample queue row refused (" + refusal + "), its failure could not be recorded (" +
                     Printable(error) + "): " + row);
            break;
    }
}

AnalysisEnd QueueSource::AnalyseClaimed(const Lease& claimed) {
    SANDOCK_STEP();
    const auto claimedAt = std::chrono::steady_clock::now();
    // A queue that carries the samples' bytes: the sample is analysed from this worker's own copy.
    Lease lease = claimed;
    FetchedSample fetched;
    if (queue_->CarriesContent() && claimed.contentInQueue) {
        std::string error;
        fetched.path = FetchClaimedSample(*queue_, claimed, QueueSampleCopies(profilePath_), &error);
        if (fetched.path.empty()) {
            std::string probe;
            if (queue_->Heartbeat(claimed, &probe) == QueueStatus::Error) {
                // The database went away under the fetch, not the sample's fault: given back as it was
                // once the queue answers (or, should that take longer, when its lease ends).
                log_.Log(claimed.id.md5 + ": sample could not be brought from the sample queue (" +
                         Printable(error) + "), given back when the queue answers");
                OutageWait outage;
                while (queue_->Release(claimed, &probe) == QueueStatus::Error &&
                       outage.Next([this] { return status_.ReadQuit() != 0; })) {
                }
                return AnalysisEnd::Done;
            }
            log_.Log(claimed.id.md5 + ": sample could not be brought from the sample queue (" +
                     Printable(error) + ")");
            bool final = false;
            if (queue_->Fail(claimed, "sample bytes: " + error, true, &final, &error) == QueueStatus::Error)
                log_.Log(claimed.id.md5 + ": sample queue could not record a failure (" + Printable(error) +
                         ")");
            return AnalysisEnd::Done;
        }
        lease.path = fetched.path;
    }
    const std::string shown = Printable(lease.path);
    const std::string label = lease.id.md5 + (lease.id.type.empty() ? std::string() : "+" + lease.id.type);
    std::string error;
    auto fail = [&](const std::string& reason, bool retry) {
        bool final = false;
        QueueStatus s = queue_->Fail(lease, reason, retry, &final, &error);
        if (s == QueueStatus::Error)
            log_.Log(label + ": sample queue could not record a failure (" + Printable(error) +
                     "): " + queue_->Describe());
        else if (s == QueueStatus::Ok && final)
            log_.Log(label + ": marked failed in the sample queue (" + Printable(reason) + "): " + shown);
        else if (s == QueueStatus::Ok)
            log_.Log(label + ": back in the sample queue (" + Printable(reason) + "): " + shown);
        return AnalysisEnd::Done;
    };
    // analysed: the closing line of an analysis follows ("... marked done in the sample queue (34 s)").
    auto complete = [&](bool analysed) {
        std::vector<ResultFile> files;
        if (queue_->StoresResults() && !lease.id.type.empty()) {
            const std::string folder =
                ResultFolder(s_.resultsDirectory, s_.timestampSubfolders, s_.starttime);
            IoResult<std::vector<ResultFile>> filed =
                FiledResults(folder, s_.resultsDirectory + std::string(exchange::kReadyFolder),
                             exchange::ResultPrefix(lease.id.md5, exchange::kWorkerMachine, lease.id.type));
            // Completed without its files, the analysis would reach the central tree empty: analysed
            // again instead.
            if (!filed) {
                (void)fail("results folder " + folder + " cannot be read: " + filed.cause(), true);
                return;
            }
            files = std::move(*filed);
        }
        QueueStatus s = CompleteWithRetry(
            *queue_, lease, files, [this] { return status_.ReadQuit() == 2; },
            [this](const std::string& l) { log_.Log(l); }, &error);
        if (s == QueueStatus::Ok && analysed)
            log_.Log(exchange::ResultPrefix(lease.id.md5, exchange::kWorkerMachine, lease.id.type) +
                     ": marked done in the sample queue (" +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now() - claimedAt)
                                        .count()) +
                     " s)");
        if (s == QueueStatus::Fenced)
            log_.Log(label + ": the sample queue gave this sample to another worker meanwhile (lease lost)");
        else if (s == QueueStatus::Error)
            log_.Log(label + ": stopped before the sample queue took the completion (" + Printable(error) +
                     ")");
    };

    struct stat st {};
    if (::lstat(lease.path.c_str(), &st) != 0)
        return fail(std::string("sample file: ") + std::strerror(errno), false);
    if (!S_ISREG(st.st_mode)) return fail("sample file is not a regular file", false);
    std::string md5;
    std::optional<Typing> typing = facts_.Type(lease.path, true, &md5);
    if (!typing) return fail("sample file could not be read", true);
    if (md5 != lease.id.md5) return fail("the sample file changed, its MD5 is now " + md5, false);

    if (lease.id.type.empty()) {
        // A submission by hand: typed here, with this worker's sample-types, into one row per type.
        if (typing->candidates.empty())
            return fail("Unsupported filetype (" + typing->description + ")", false);
        std::vector<QueueItem> items;
        for (const SampleType* type : typing->candidates) {
            QueueItem item;
            item.id = {md5, type->name};
            // The submitted path travels on, not this worker's copy of the bytes.
            item.path = claimed.path.empty() ? lease.path : claimed.path;
            item.extension = lease.extension;
            item.priority = lease.priority;
            items.push_back(std::move(item));
        }
        std::vector<EnqueueResult> results;
        if (!queue_->Enqueue(items, &results, &error)) {
            log_.Log(label + ": sample queue could not be fed (" + Printable(error) +
                     "): " + queue_->Describe());
            if (queue_->Release(lease, &error) == QueueStatus::Error)
                log_.Log(label + ": " + Printable(error));
            return AnalysisEnd::Done;
        }
        complete(false);
        return AnalysisEnd::Done;
    }

    const SampleType* type = nullptr;
    for (const SampleType& t : s_.types) {
        if (t.active && t.name == lease.id.type) type = &t;
    }
    if (!type) {
        // Claims are made for this worker's active types only; the profile changed in between.
        if (queue_->Release(lease, &error) == QueueStatus::Error) log_.Log(label + ": " + Printable(error));
        return AnalysisEnd::Done;
    }
    const std::string analysisExtension =
        type->overrideSuffix.empty() ? lease.extension : type->overrideSuffix;
    const std::string prefix = exchange::ResultPrefix(md5, exchange::kWorkerMachine, type->name);
    const std::string readyMarker =
        s_.resultsDirectory + std::string(exchange::kReadyFolder) + exchange::ReadyMarkerName(prefix);
    if (MarkerPresent(readyMarker) && !s_.override) {
        // The operator's retry asks for an analysis whatever the marker says.
        bool requested = false;
        const QueueStatus asked = queue_->AnalysisRequested(lease, &requested, &error);
        if (asked == QueueStatus::Error) {
            // Asked again with the next claim (given back now, or when its lease runs out).
            log_.Log(label + ": sample queue could not be read (" + Printable(error) +
                     "): " + queue_->Describe());
            (void)queue_->Release(lease, &error);
            return AnalysisEnd::Done;
        }
        if (asked == QueueStatus::Ok && requested) {
            log_.Log(prefix + ": analysed again, as the sample queue's operator asked (retry)");
        } else {
            if (!s_.persistence) log_.Log(prefix + ": Already done");
            complete(false);
            return AnalysisEnd::Done;
        }
    }

    // The sample's own folder takes the place of the sample source for the checks of the copy (a
    // regular file, no link followed), whichever folder fed it.
    const SampleScope saved = scope_;
    scope_ = {true, RealPath(Parent(lease.path))};
    AnalysisEnd end;
    bool lost = false;
    std::string keeperError;
    {
        LeaseKeeper keeper(queueText_, WorkerQueueOptions(profileName_), lease);
        end = analysis_.Analyse(lease.path, md5, typing->description, *type, analysisExtension);
        keeper.Stop();
        lost = keeper.lost();
        keeperError = keeper.lastError();
    }
    scope_ = saved;
    if (lost)
        log_.Log(prefix + ": the sample queue lease was lost during the analysis: " + queue_->Describe());
    if (!keeperError.empty())
        log_.Log(prefix + ": the sample queue lease could not always be renewed (" + Printable(keeperError) +
                 ")");

    switch (end) {
        case AnalysisEnd::Done:
            if (MarkerPresent(readyMarker)) {
                complete(true);
            } else {
                fail("no ready marker: the Proband did not finish", true);
            }
            return end;
        case AnalysisEnd::Skipped:
            fail("the sample could not be brought into the FTP-path", true);
            return AnalysisEnd::Done;
        case AnalysisEnd::EndPass:
        case AnalysisEnd::Emergency:
        case AnalysisEnd::StopBeforeStart:
            // Not the sample's fault: it goes back as it was, for this worker's next run or another.
            switch (queue_->Release(lease, &error)) {
                case QueueStatus::Ok:
                    log_.Log(prefix + ": handed back to the sample queue (" +
                             (status_.ReadQuit() != 0         ? "stop request"
                              : end == AnalysisEnd::Emergency ? "emergency stop"
                                                              : "the pass ended") +
                             ")");
                    break;
                case QueueStatus::Error:
                    log_.Log(prefix + ": sample queue could not take it back (" + Printable(error) +
                             "): " + queue_->Describe());
                    break;
                case QueueStatus::Fenced:
                    break;
            }
            return end;
    }
    return end;
}

}  // namespace sandock::worker
