// MD5 and typing of samples, kept for the life of the process so that later passes of a persistent run
// (and the queue's feeding and claiming) do not read unchanged samples again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "sandock/worker/instance.h"
#include "sandock/worker/pass_settings.h"
#include "sandock/worker/sample_types.h"
#include "sandock/worker/worker_log.h"

namespace sandock::worker {

// What identifies an unchanged sample file for the life of the process.
struct SampleKey {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator<(const SampleKey& o) const {
        return std::tie(path, dev, ino, size, mtimeNs) < std::tie(o.path, o.dev, o.ino, o.size, o.mtimeNs);
    }
};

// MD5 and file-tool lines of a sample.
struct SampleFacts {
    std::string md5;
    std::map<std::string, std::string> toolLines;  // tool -> first output line
};

class SampleFactsCache {
  public:
    // The settings' sample-types are read at each call: a pass replaces them.
    SampleFactsCache(WorkerLog& log, InstancePort& port, const PassSettings& settings)
        : log_(log), port_(port), s_(settings) {}
    // MD5 and typing of one sample; nullopt (logged) when it cannot be read.
    std::optional<Typing> Type(const std::string& path, bool noFollow, std::string* md5);

  private:
    bool RunFileTool(const std::string& tool, const std::string& path, std::string& line);

    WorkerLog& log_;
    InstancePort& port_;
    const PassSettings& s_;
    std::map<SampleKey, SampleFacts> facts_;
};

}  // namespace sandock::worker
