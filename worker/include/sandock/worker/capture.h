// The host-side packet capture of one analysis: tcpdump on the Researcher's interface of the VM's
// network, from before the VM starts until after it has stopped, where the sample cannot see or end it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "sandock/process.h"

namespace sandock::worker {

// Names of the capture's results after the result prefix ("P++hostcapture.pcap" is packed into the
// archive; the listing, as `tcpdump -n` prints it, is filed beside it).
inline constexpr char kHostCaptureEntry[] = "hostcapture.pcap";
inline constexpr char kHostCaptureListing[] = "hostcapture.txt";
// The default most a capture writes; SANDOCK_CAPTURE_MAX_BYTES sets another limit.
inline constexpr uint64_t kDefaultCaptureMaxBytes = uint64_t{512} << 20;

uint64_t CaptureMaxBytes();

// The worker program's hidden mode that guards a capture: "sandock-cpr --capture-guard LIMIT PROGRAM
// ARGS...", started by HostCapture with the control pipe as descriptor 3; returns the exit status.
inline constexpr char kCaptureGuardArgument[] = "--capture-guard";
int CaptureGuardMain(int argc, char** argv);

// The live capture's folder in the results directory, out of the guest's reach. One per worker, as
// workers may share a results directory: "capture/" on the default instance port, as ever, else
// "capture-" + port + "/".
std::string CaptureFolder(const std::string& resultsDirectory, int64_t instancePort);

class HostCapture {
  public:
    using LogFn = std::function<void(const std::string&)>;
    using SleepFn = std::function<void(int ms)>;
    HostCapture(LogFn log, SleepFn sleep);
    ~HostCapture();
    HostCapture(const HostCapture&) = delete;
    HostCapture& operator=(const HostCapture&) = delete;

    // Starts tcpdump on `interface`, writing into workDir (a folder of the Researcher's own, created
    // when missing; what a killed run left there is removed). Returns once tcpdump listens, or once it
    // could not start: that gives one log line and the analysis goes on without a capture.
    void Start(const std::string& interface, const std::string& workDir);
    bool running() const { return guard_.pid() > 0; }
    // Ends the capture and puts it into `dir` as prefix + "++" + kHostCaptureEntry and its listing as
    // prefix + "++" + kHostCaptureListing; entries of those names already there (the guest's) are
    // replaced. False when there is no capture to deliver.
    [[nodiscard]] bool Deliver(const std::string& dir, const std::string& prefix);
    // Ends the capture and removes its files: an analysis that files nothing, or a restarted Proband.
    void Discard();

  private:
    // Ends tcpdump (through its guard) and reaps the guard; logs an early end or the size limit.
    void Stop();
    [[nodiscard]] bool WriteListing(const std::string& listing);

    LogFn log_;
    SleepFn sleep_;
    std::string interface_, workDir_, raw_, errors_;
    Child guard_;       // the guard, which runs tcpdump
    int control_ = -1;  // the guard ends tcpdump when this closes (also when the worker dies)
    bool captured_ = false;
};

}  // namespace sandock::worker
