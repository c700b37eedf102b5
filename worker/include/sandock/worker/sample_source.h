// Where a pass takes its samples from, behind one interface: the folder walk (the sample source read
// directly: one file, or every file below a folder) and the shared sample queue (profile key
// samplequeue), which several workers feed and claim from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sandock/worker/instance.h"
#include "sandock/worker/listing.h"
#include "sandock/worker/pass_settings.h"
#include "sandock/worker/queue_transfer.h"
#include "sandock/worker/sample_analysis.h"
#include "sandock/worker/sample_facts.h"
#include "sandock/worker/status_writes.h"
#include "sandock/worker/worker_log.h"

namespace sandock::worker {

class SampleSource {
  public:
    virtual ~SampleSource() = default;
    // Brings the samples of this pass to their analyses until none is left, a stop is requested or
    // an analysis ends the pass. The stop request read last is left in the status writes.
    virtual AnalysisEnd AnalyseAll(bool laterPass, bool directoryMode) = 0;
    // Ends what the source keeps open between samples (the listing of the sample folder).
    virtual void Close() = 0;
    // Not 0 when the source cannot be used at all (the queue's database refused the worker): the run
    // ends with this exit status.
    virtual int AbortStatus() const { return 0; }
};

// The parts of the worker both kinds of sample source use.
struct SampleSourceParts {
    WorkerLog& log;
    StatusWrites& status;
    const PassSettings& settings;
    InstancePort& port;
    SampleScope& scope;
    SampleFactsCache& facts;
    SampleAnalysis& analysis;
};

// The samples of the sample source itself, resumed after "last" of [status].
class FolderWalk : public SampleSource {
  public:
    explicit FolderWalk(SampleSourceParts parts) : p_(parts) {}
    AnalysisEnd AnalyseAll(bool laterPass, bool directoryMode) override;
    void Close() override { listing_.Close(); }

  private:
    SampleSourceParts p_;
    SampleListing listing_;
};

// The samples of a shared queue (queue_source.cpp): every pass enqueues what the sample source holds,
// then claims, analyses and completes until nothing is left for this worker.
class QueueSource : public SampleSource {
  public:
    QueueSource(SampleSourceParts parts, const std::string& profileName, const std::string& profilePath)
        : log_(parts.log),
          status_(parts.status),
          s_(parts.settings),
          port_(parts.port),
          scope_(parts.scope),
          facts_(parts.facts),
          analysis_(parts.analysis),
          profileName_(profileName),
          profilePath_(profilePath) {}
    AnalysisEnd AnalyseAll(bool laterPass, bool directoryMode) override {
        return QueueLoop(laterPass, directoryMode);
    }
    void Close() override { listing_.Close(); }
    int AbortStatus() const override { return abortStatus_; }

  private:
    AnalysisEnd QueueLoop(bool laterPass, bool directoryMode);
    // Feeds the queue with the sample source's samples, one row per accepting sample-type.
    void FeedQueue(bool laterPass, bool directoryMode);
    // One claimed row from lease to done, failed or back in the queue.
    AnalysisEnd AnalyseClaimed(const Lease& claimed);
    // A claimed row that ClaimedRowRefusal turns down: failed without a retry, one log line.
    void RefuseClaimed(const Lease& lease, const std::string& refusal);
    void QueueProgress(const std::string& last);

    WorkerLog& log_;
    StatusWrites& status_;
    const PassSettings& s_;
    InstancePort& port_;
    SampleScope& scope_;
    SampleFactsCache& facts_;
    SampleAnalysis& analysis_;
    const std::string& profileName_;
    const std::string& profilePath_;
    SampleListing listing_;
    std::unique_ptr<SampleQueue> queue_;
    std::string queueText_;
    bool queueFailing_ = false;
    int abortStatus_ = 0;
};

}  // namespace sandock::worker
