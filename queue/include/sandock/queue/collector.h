// sandock-collect: gathers the finished analyses that every host's workers stored in the queue's
// database into one central results tree with the layout the post-processing reads: the result files
// in RESULTS_DIR, the markers in RESULTS_DIR + "ready/", each file complete before it appears and the
// ready marker last. Then the analysis is marked collected and its bytes leave the database. Killed at
// any moment, it writes the same files again next time: collecting is idempotent.
//
// Every row is written by some host, and a host that runs malware may be taken over: the collector
// trusts no row. An analysis is written only when its MD5 and sample-type are plain, every file name is
// one of its own (ResultPrefix + "++" + name, ResultPrefix + ".zip", its two markers) and it keeps within
// the limits below, measured on the stored bytes; otherwise it is refused with one line and left
// pending. Bytes leave the database only for analyses whose ready marker is in the tree.
//
// Peak memory: about 48 MiB for the program and its connections, plus, for each of the two readers, one
// result file at a time: libpq's receive buffer (grown by doubling, so up to twice the file) and the row
// itself, at most 3 x ResultUploadLimit(); and a batch's names and host paths (kBatchTextBytes and one
// analysis's kAnalysisTextBytes), plus about 200 bytes per refused analysis pending (its line is said
// once). CollectorMemoryBound says it in bytes; with the default limit of 64 MiB, 442 MiB.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sandock/queue/connection.h"

namespace sandock::queue {

// The collector's own limits (the database's rows are not trusted to keep any).
inline constexpr int64_t kMaxText = 4096;                        // a host, owner or host path text
inline constexpr int64_t kMaxNameBytes = 255;                    // a result file's name (one path component)
inline constexpr int64_t kMaxFilesPerAnalysis = 1000;            // result files of one analysis
inline constexpr int64_t kAnalysisBytes = int64_t{1} << 30;      // stored bytes of one analysis
inline constexpr int64_t kAnalysisTextBytes = int64_t{1} << 20;  // names and host paths of one analysis
inline constexpr int64_t kBatchTextBytes = int64_t{4} << 20;     // names and host paths of one batch
inline constexpr int64_t kRoundBytes = int64_t{4} << 30;         // bytes one round reads; then the next

// The peak resident memory the collector stays under with this per-file limit (see the header's top).
inline constexpr int64_t CollectorMemoryBound(int64_t fileLimit) {
    return (int64_t{48} << 20) + 6 * fileLimit + 2 * (kBatchTextBytes + kAnalysisTextBytes);
}

struct CollectStats {
    int analyses = 0;          // analyses collected
    int64_t files = 0;         // files written
    int64_t bytes = 0;         // bytes written
    int elsewhere = 0;         // files that stayed on their host
    double deleteSeconds = 0;  // spent deleting collected bytes from the database
    // Analyses seen and left pending, by cause: refused (a name, a text or a size the collector does not
    // take, or an MD5 or sample-type that is not plain), files that could not be written, files that
    // changed while they were read.
    int refused = 0;
    int unwritable = 0;
    int changed = 0;
    // Analyses marked collected whose ready marker is not in the tree (their bytes are kept).
    int markedNotWritten = 0;
    // The round stopped at kRoundBytes; the next one goes on at once.
    bool roundLimited = false;
    int left() const { return refused + unwritable + changed + markedNotWritten; }
};

class Collector {
  public:
    // resultsDir ends with "/".
    Collector(ConnectionTarget target, std::string resultsDir, LogLine log);
    ~Collector();

    // Collects every analysis not yet collected. False when the database failed on the way (what was
    // collected stays collected; the caller waits and calls again).
    bool CollectPending(CollectStats* stats);

    // The program: without follow, one round (waiting for an unreachable server at most
    // unreachableLimit); with follow, rounds until stop is set, woken by the results channel or every
    // few seconds. Returns the exit status.
    int Run(bool follow, const std::atomic<bool>& stop, std::chrono::milliseconds unreachableLimit);

    // An analysis's attempt whose bytes may leave the database.
    struct Marked {
        std::string md5, type;
        long long attempt = 0;
    };

  private:
    // One line on why the server could not be used; the exit status: kRefusedByQueue when it refused
    // this collector, 1 when it stayed unreachable.
    int GiveUpConnecting();
    // One collector per queue: records this host's results folder as the queue's central tree, or
    // refuses another with one line. 0, or the exit status.
    int ClaimTree();
    struct Job {
        std::string md5, type;
        long long attempt = 0;
        std::string host, owner, role;
        // The markers staged under temporary names (staged path, marker name): start markers, then
        // ready markers.
        std::vector<std::pair<std::string, std::string>> markers;
        int elsewhere = 0;
        int64_t bytes = 0;  // written into the tree
    };
    bool PrepareTree();
    class Round;
    // Lists the round's next analyses and writes the files of those it takes (up to one batch); false
    // when the database failed. *listed is false once the listing has reached the end.
    bool WriteBatch(Connection& conn, Round* round, std::vector<Job>* batch, bool* listed,
                    CollectStats* stats);
    // Makes a written batch durable and marks it collected; false when the database failed.
    bool CompleteBatch(Round* round, std::vector<Job>* batch, CollectStats* stats);
    // Removes the job's temporary markers.
    static void DiscardMarkers(Job* job);
    // Says the analyses whose MD5 or sample-type is not plain, and counts them into stats.
    bool ListUnusableKeys(Connection& conn, CollectStats* stats);
    // Adds the analyses marked collected that still hold bytes and whose ready marker is in the tree
    // (left by a killed run) to toDelete_; says the others, whose bytes stay.
    bool FindLeftovers(Connection& conn);
    // Deletes the bytes of the analyses in toDelete_ from the database.
    bool DeleteCollectedBytes(Connection& conn, CollectStats* stats);
    // Everything written so far reaches the disk (one flush of the file system).
    bool FlushTree();
    // A line about one analysis said once per analysis and attempt (key), however many rounds meet it.
    void SayOnce(const std::string& key, const std::string& line);

    // Called by the reading and completing threads; lines reach the caller's log one at a time.
    LogLine log_;
    Connection conn_;                                     // reads analyses, and LISTENs
    Connection markConn_;                                 // marks batches collected
    std::vector<std::unique_ptr<Connection>> readConns_;  // the other readers'
    std::string results_;
    bool listening_ = false;
    bool swept_ = false;        // the temporary files of an earlier run removed
    bool treeFailed_ = false;   // the last round failed because the results folder cannot be used
    std::string lastFailure_;   // the database's cause of the last failed round
    int64_t sinceDeleted_ = 0;  // bytes collected since collected bytes were last deleted
    // Files that could not be written (a full disk) were said; said again only after a round that wrote
    // everything it took.
    bool writeFailureLogged_ = false;
    int64_t fileLimit_;  // ResultUploadLimit()
    // Marked collected by this collector, or found on disk after a killed run: their bytes leave the
    // database.
    std::vector<Marked> toDelete_;
    int unmarkedLeft_ = 0;  // marked collected without their ready marker, as the last round found
    // The keys of lines said once (SayOnce): those of the last complete round and this one's.
    std::mutex saidMutex_;
    std::set<std::string> said_, saidThisRound_;
};

}  // namespace sandock::queue
