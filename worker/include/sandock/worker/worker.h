// The analysis run of one profile: start-up, the loop of passes and what each pass checks and sets up
// before its sample source brings the samples to their analyses, and the emergency stop.
#pragma once

#include <optional>
#include <string>

#include "sandock/profile_store.h"
#include "sandock/worker/instance.h"
#include "sandock/worker/pass_settings.h"
#include "sandock/worker/result_filing.h"
#include "sandock/worker/run_guard.h"
#include "sandock/worker/sample_analysis.h"
#include "sandock/worker/sample_facts.h"
#include "sandock/worker/sample_source.h"
#include "sandock/worker/status_writes.h"
#include "sandock/worker/vm_cycle.h"
#include "sandock/worker/worker_log.h"
#include "sandock/worker_instance.h"

namespace sandock::worker {

class Worker {
  public:
    Worker(std::string profileName, bool force);
    // The whole run after the usage check, from the "started" line to the closing lines.
    // The exit status: 0, or one of sandock/exit_status.h when the run was refused or aborted.
    int Run();

  private:
    enum class PassEnd { Normal, Emergency, SecondInstance };

    PassEnd AnalysisPass(bool laterPass);
    // Takes the locks of VM, FTP-path and kill workaround for this pass; "" or the refusal to log.
    std::string HoldPassResources();
    // quit = 2: the VM stopped and reverted without filing, the run's files removed, the run ended.
    void EmergencyStop(const std::string& sampleCopy);

    std::string profileName_, profilePath_;
    bool force_ = false;
    bool repeat_ = false;
    int exitStatus_ = 0;
    InstancePort port_;
    WorkerInstance instance_;
    RunGuard guard_;
    WorkerLog log_{profilePath_};
    StatusWrites status_{profilePath_, log_};
    PassSettings s_;
    SampleScope scope_;
    // Declared after port_: its capture is ended before the port goes.
    VmCycle vm_{port_, log_, s_};
    ResultFiling filing_{log_, s_, profileName_, port_};
    SampleFactsCache facts_{log_, port_, s_};
    SampleAnalysis analysis_{
        log_,   status_,      s_,
        port_,  vm_,          filing_,
        scope_, profilePath_, [this](const std::string& sampleCopy) { EmergencyStop(sampleCopy); }};
    FolderWalk walk_{{log_, status_, s_, port_, scope_, facts_, analysis_}};
    QueueSource queue_{{log_, status_, s_, port_, scope_, facts_, analysis_}, profileName_, profilePath_};
    SampleSource* source_ = &walk_;  // the sample source of the pass under way
    bool recovered_ = false;
    bool uncleanEnd_ = false;                     // a killed run left its backup: its guest may still run
    std::optional<RunStatus> interruptedStatus_;  // [status] as a killed run left it
};

// The worker's main: usage text without a profile, otherwise the run. Returns 0, or 2 for a profile
// argument that cannot be used (told on the console before anything is logged).
int WorkerMain(int argc, char** argv);

}  // namespace sandock::worker
