// What a worker exchanges with a queue shared by several hosts besides claims: the claimed sample's
// bytes (the hosts share no file system) and the analysis's filed result files, sent with the
// completion. A completion the database did not take is sent again, never analysed again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sandock/io_result.h"
#include "sandock/queue/sample_queue.h"

namespace sandock::worker {

// The queue's protocol as the worker, its client, uses it.
using queue::ClaimedRowRefusal;
using queue::ClaimResult;
using queue::EnqueueOutcome;
using queue::EnqueueResult;
using queue::GivenUp;
using queue::Lease;
using queue::OpenSampleQueue;
using queue::QueueCounts;
using queue::QueueId;
using queue::QueueItem;
using queue::QueueOptions;
using queue::QueueStatus;
using queue::QueueTextAcceptable;
using queue::ResultFile;
using queue::SampleQueue;

// The claimed sample's bytes from the queue into folder (created when missing) as md5 + "." +
// extension (characters other than letters, digits, "_" and "-" dropped from the extension); the bytes
// are checked against the MD5 on the way. The file's path, or "" with *error.
std::string FetchClaimedSample(SampleQueue& queue, const Lease& lease, const std::string& folder,
                               std::string* error);

// The files of one analysis as the worker filed them: every entry of resultFolder that begins with
// prefix + "++" or is prefix + ".zip", then the start and ready markers in readyDirectory. A folder
// that cannot be listed is a failure, never an analysis without files.
IoResult<std::vector<ResultFile>> FiledResults(const std::string& resultFolder,
                                               const std::string& readyDirectory, const std::string& prefix);

// Where a worker keeps the samples it fetched from the queue: "queue-samples/" beside its profile.
std::string QueueSampleCopies(const std::string& profilePath);

// Completes; a database failure is sent again with back-off (0.25 s doubling to 4 s) until it is taken
// (Ok), refused (Fenced), or stop() says so (then Error). One that lasts 5 s is logged once (a server
// restart is not).
QueueStatus CompleteWithRetry(SampleQueue& queue, const Lease& lease, const std::vector<ResultFile>& files,
                              const std::function<bool()>& stop,
                              const std::function<void(const std::string&)>& log, std::string* error);

}  // namespace sandock::worker
