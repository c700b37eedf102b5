// sandock-collect: gathers the finished analyses that every host's workers stored in the queue's
// database into one central results tree with the layout the post-processing reads: the result files
// in RESULTS_DIR, the markers in RESULTS_DIR + "ready/", each file complete before it appears and the
// ready marker last. Then the analysis is marked collected and its bytes leave the database. Killed at
// any moment, it writes the same files again next time: collecting is idempotent.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sandock/pgqueue/connection.h"

namespace sandock::pgqueue {

struct CollectStats {
    int analyses = 0;          // analyses collected
    int64_t files = 0;         // files written
    int64_t bytes = 0;         // bytes written
    int elsewhere = 0;         // files that stayed on their host
    double deleteSeconds = 0;  // spent deleting collected bytes from the database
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

  private:
    struct Job {
        std::string md5, type;
        long long attempt = 0;
        std::string host, owner;
        // The markers staged under temporary names (staged path, marker name): start markers, then
        // ready markers.
        std::vector<std::pair<std::string, std::string>> markers;
        int elsewhere = 0;
        int64_t bytes = 0;  // written into the tree
    };
    bool PrepareTree();
    class Round;
    // Lists up to one batch of analyses not in hand and writes their files; false when the database
    // failed (an empty batch: nothing is left, or nothing could be written).
    bool WriteBatch(Connection& conn, Round* round, std::vector<Job>* batch, CollectStats* stats);
    // Makes a written batch durable and marks it collected; false when the database failed.
    bool CompleteBatch(Round* round, std::vector<Job>* batch, CollectStats* stats);
    // Removes the job's temporary markers.
    static void DiscardMarkers(Job* job);
    // Deletes the bytes of every collected analysis from the database.
    bool DeleteCollectedBytes(Connection& conn, CollectStats* stats);
    // Everything written so far reaches the disk (one flush of the file system).
    bool FlushTree();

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
};

}  // namespace sandock::pgqueue
