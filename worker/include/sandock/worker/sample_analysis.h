// The analysis of one sample with one sample-type: the sample and the guest's profile brought into the
// exchange directory, the VM cycle, the Researcher scripts, packing and filing.
#pragma once

#include <functional>
#include <string>

#include "sandock/worker/instance.h"
#include "sandock/worker/pass_settings.h"
#include "sandock/worker/result_filing.h"
#include "sandock/worker/sample_types.h"
#include "sandock/worker/status_writes.h"
#include "sandock/worker/vm_cycle.h"
#include "sandock/worker/worker_log.h"

namespace sandock::worker {

// Skipped: the sample could not be brought into the exchange directory; the loop goes on.
// StopBeforeStart: quit = 1 while the Proband never signalled its start (VM already stopped and
// reverted).
enum class AnalysisEnd { Done, Skipped, EndPass, Emergency, StopBeforeStart };

// Where samples may come from: below the sample source (directory mode, links resolved), or the one
// sample file it names.
struct SampleScope {
    bool directoryMode = false;
    std::string root;  // the sample source with links resolved
    // A directory-mode sample must be a regular file (not a link) below the root.
    bool Contains(const std::string& path, std::string* why) const;
};

class SampleAnalysis {
  public:
    // The emergency stop (quit = 2) of the whole run, with the exchange directory's sample copy.
    using EmergencyStopFn = std::function<void(const std::string& sampleCopy)>;
    SampleAnalysis(WorkerLog& log, StatusWrites& status, const PassSettings& settings, InstancePort& port,
                   VmCycle& vm, ResultFiling& filing, const SampleScope& scope, std::string profilePath,
                   EmergencyStopFn emergencyStop);

    // A new pass names its result folder again with its first analysis.
    void NewPass() { resultFolderNamed_ = false; }
    AnalysisEnd Analyse(const std::string& path, const std::string& md5, const std::string& description,
                        const SampleType& type, const std::string& analysisExtension);
    void EmergencyStop(const std::string& sampleCopy) { emergencyStop_(sampleCopy); }

  private:
    WorkerLog& log_;
    StatusWrites& status_;
    const PassSettings& s_;
    InstancePort& port_;
    VmCycle& vm_;
    ResultFiling& filing_;
    const SampleScope& scope_;
    std::string profilePath_;
    EmergencyStopFn emergencyStop_;
    bool resultFolderNamed_ = false;  // "Results of this pass" logged
};

}  // namespace sandock::worker
