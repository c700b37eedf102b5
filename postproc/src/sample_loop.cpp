#include "sandock/postproc/sample_loop.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "sandock/exchange.h"
#include "sandock/postproc/report_text.h"
#include "sandock/postproc/sample_address.h"
#include "sandock/text.h"

namespace sandock::postproc {
namespace {

// The lines of one plug-in call, kept until it is their turn: in memory up to kBufferedBytes, beyond
// that in an unlinked temporary file, so a plug-in that prints gigabytes costs no memory while it
// waits behind another.
class LineBuffer {
  public:
    static constexpr std::size_t kBufferedBytes = 256 * 1024;

    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() {
        if (file_) fclose(file_);
    }

    void Add(std::string_view line) {
        ++count_;
        if (!file_ && memory_.size() + line.size() > kBufferedBytes) Spill();
        if (file_ && !failed_) {
            uint32_t size = static_cast<uint32_t>(line.size());
            if (fwrite(&size, sizeof size, 1, file_) == 1 && fwrite(line.data(), 1, size, file_) == size)
                return;
            failed_ = true;  // the file's records up to here are still read back by their count
            --count_;
            lost_ = true;
            return;
        }
        if (failed_) {
            --count_;
            lost_ = true;
            return;
        }
        AppendRecord(memory_, line);
    }

    // Every line, in order; false when the temporary file could not be read back.
    bool Replay(const std::function<void(std::string_view)>& onLine) {
        std::size_t left = count_;
        std::string_view mem = memory_;
        while (!mem.empty() && left > 0) {
            uint32_t size = 0;
            std::memcpy(&size, mem.data(), sizeof size);
            onLine(mem.substr(sizeof size, size));
            mem.remove_prefix(sizeof size + size);
            --left;
        }
        if (!file_) return true;
        if (fflush(file_) != 0 || fseek(file_, 0, SEEK_SET) != 0) return false;
        std::string line;
        while (left > 0) {
            uint32_t size = 0;
            if (fread(&size, sizeof size, 1, file_) != 1) return false;
            line.resize(size);
            if (fread(line.data(), 1, size, file_) != size) return false;
            onLine(line);
            --left;
        }
        return true;
    }

    std::size_t count() const { return count_; }
    bool lost() const { return lost_; }

  private:
    static void AppendRecord(std::string& to, std::string_view line) {
        uint32_t size = static_cast<uint32_t>(line.size());
        to.append(reinterpret_cast<const char*>(&size), sizeof size);
        to.append(line);
    }

    void Spill() {
        const char* tmp = getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/sandock-lines.XXXXXX";
        int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) return;  // kept in memory then
        unlink(path.c_str());
        file_ = fdopen(fd, "w+b");
        if (!file_) {
            close(fd);
            return;
        }
        // What is in memory goes first, so the file holds the lines in order.
        if (fwrite(memory_.data(), 1, memory_.size(), file_) != memory_.size()) {
            fclose(file_);
            file_ = nullptr;
            return;
        }
        std::string().swap(memory_);
    }

    std::string memory_;
    FILE* file_ = nullptr;
    std::size_t count_ = 0;
    bool failed_ = false;
    bool lost_ = false;
};

// One plug-in call: a plug-in over `count` files of the sample from `first` on (one file, unless the
// plug-in takes several per call).
struct PluginCall {
    std::size_t plugin = 0, first = 0, count = 1;
};

struct SampleWork {
    std::vector<std::unique_ptr<LineBuffer>> outputs;  // plug-in major, then file, as a sequential run
    std::vector<PluginCall> calls;
    std::size_t remaining = 0;  // plug-in calls not yet done
    bool done = false;
    SampleFacts facts;
};

}  // namespace

unsigned ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::vector<SampleEntry> ListSamples(const std::string& resultsDir, const Listing& results,
                                     const std::string& logPattern, const std::string& program,
                                     const LineSink& warn) {
    std::vector<SampleEntry> samples;
    // A line feed in a guest-made name would start a report line of its own, credited to whatever
    // the name says: such names are not reported at all.
    auto acceptable = [&](const std::string& name) {
        if (!HasControlCharacters(name)) return true;
        if (warn)
            warn(program + ": skipped \"" + EscapedForMessage(resultsDir + name) +
                 "\": the name holds control characters");
        return false;
    };
    for (const auto& log : results.Matching(logPattern)) {
        if (!acceptable(log)) continue;
        SampleEntry entry;
        entry.index = samples.size();
        entry.log = log;
        // Every file of the sample once from the whole listing; the plug-ins' files from that short
        // list, in the same listing order.
        Listing own;
        own.opened = true;
        for (auto& name : results.Matching(SamplePattern(log, "*"))) {
            if (acceptable(name)) own.names.push_back(std::move(name));
        }
        entry.pluginFiles = own.Matching(SamplePattern(log, "*.*"));
        entry.files = std::move(own.names);
        samples.push_back(std::move(entry));
    }
    return samples;
}

void RunSampleLoop(const LoopOptions& options, const Listing& results, const LoopCallbacks& callbacks) {
    std::mutex warnMutex;
    LineSink warn = [&](std::string_view message) {
        if (!callbacks.warn) return;
        std::lock_guard<std::mutex> lock(warnMutex);
        callbacks.warn(message);
    };
    for (const auto& [name, why] : results.skipped)
        warn(options.program + ": skipped \"" + EscapedForMessage(options.resultsDir + name) + "\": " + why);

    std::vector<SampleEntry> samples =
        ListSamples(options.resultsDir, results, options.logPattern, options.program, warn);
    const std::size_t pluginCount = options.plugins.size();
    const unsigned jobs = options.jobs > 0 ? options.jobs : ProcessorCount();
    // Samples may run ahead of the one being handed over by this many: enough to keep every job busy
    // past a slow sample, few enough that the lines waiting stay small.
    const std::size_t window = 4 * static_cast<std::size_t>(jobs) + 4;

    std::mutex mutex;
    std::condition_variable workReady, sampleDone;
    std::deque<SampleWork> works;  // works[i] belongs to samples[first + i]
    std::size_t first = 0;         // the sample being handed over
    std::size_t nextSample = 0;    // the next call to start: sample, and call within it
    std::size_t nextCall = 0;
    std::set<std::string> failedPlugins;

    // Which plug-ins take several files per call: asked once per run, before the first call.
    std::vector<bool> severalFiles(pluginCount, false);
    // A mode of the contract (e.g. indicators) is asked of one file per call.
    for (std::size_t p = 0; p < pluginCount && !samples.empty() && options.pluginMode.empty(); ++p) {
        PluginRun asked;
        severalFiles[p] = TakesSeveralFiles(options.plugins[p], options.deadlines.capabilities, &asked);
        if (asked.overdue)
            warn(options.program + ": plug-in \"" + EscapedForMessage(options.plugins[p]) +
                 "\" did not answer " + std::string(kCapabilitiesArgument) + " within " +
                 SecondsText(options.deadlines.capabilities) + ": it is called once per file");
    }

    // The calls of one sample: every plug-in over every file, the files of a plug-in that takes several
    // in as few calls as kMaxFilesPerCall allows.
    auto planCalls = [&](std::size_t s) {
        std::vector<PluginCall> calls;
        const std::size_t files = samples[s].pluginFiles.size();
        for (std::size_t p = 0; p < pluginCount; ++p) {
            const std::size_t step = severalFiles[p] ? kMaxFilesPerCall : 1;
            for (std::size_t f = 0; f < files; f += step) calls.push_back({p, f, std::min(step, files - f)});
        }
        return calls;
    };
    // A sample without any call still has its facts to find (one step without a plug-in).
    auto callsOf = [&](const SampleWork& work) { return std::max<std::size_t>(1, work.calls.size()); };

    auto couldNotStart = [&](const std::string& plugin, const std::string& error) {
        bool first_time = false;
        {
            std::lock_guard<std::mutex> guard(warnMutex);
            first_time = failedPlugins.insert(plugin).second;
        }
        // Told once per plug-in: one that cannot start fails the same way for every file.
        if (first_time)
            warn(options.program + ": plug-in \"" + EscapedForMessage(plugin) + "\" could not be started (" +
                 error + "): its findings are missing");
    };
    auto overdue = [&](const std::string& plugin, const std::string& file) {
        warn(options.program + ": plug-in \"" + EscapedForMessage(plugin) + "\" did not end within " +
             SecondsText(options.deadlines.plugin) + " on \"" + EscapedForMessage(options.resultsDir + file) +
             "\" and was ended: its findings on that file may be incomplete");
    };

    // Runs one call (without the lock); its lines go to the outputs of its files.
    auto runCall = [&](const SampleEntry& entry, SampleWork& work, const PluginCall& call) {
        const std::string& plugin = options.plugins[call.plugin];
        const std::size_t files = entry.pluginFiles.size();
        auto outputOf = [&](std::size_t f) { return work.outputs[call.plugin * files + f].get(); };
        if (!severalFiles[call.plugin]) {
            LineBuffer* out = outputOf(call.first);
            PluginRun run = RunPlugin(
                plugin, options.resultsDir + entry.pluginFiles[call.first],
                [out](std::string_view line) { out->Add(line); }, options.deadlines.plugin,
                options.pluginMode);
            if (!run.started) couldNotStart(plugin, run.error);
            if (run.overdue) overdue(plugin, entry.pluginFiles[call.first]);
        } else {
            // A call that ends early (a crash, its deadline) leaves the file it was on with the lines it
            // got, as a call for that file alone would; the files after it go to a new call.
            const std::size_t end = call.first + call.count;
            for (std::size_t next = call.first; next < end;) {
                std::vector<std::string> paths;
                for (std::size_t f = next; f < end; ++f)
                    paths.push_back(options.resultsDir + entry.pluginFiles[f]);
                FilesRun run = RunPluginOnFiles(
                    plugin, paths,
                    [&](std::size_t k, std::string_view line) { outputOf(next + k)->Add(line); },
                    options.deadlines.plugin);
                if (!run.run.started) {
                    couldNotStart(plugin, run.run.error);
                    break;
                }
                const std::size_t at = next + run.finished;
                if (run.run.overdue && at < end) overdue(plugin, entry.pluginFiles[at]);
                next = at + 1;
            }
        }
        for (std::size_t f = call.first; f < call.first + call.count; ++f) {
            if (outputOf(f)->lost())
                warn(options.program + ": findings of \"" + EscapedForMessage(plugin) + "\" on \"" +
                     EscapedForMessage(options.resultsDir + entry.pluginFiles[f]) +
                     "\" could not be kept in a temporary file: some are missing");
        }
    };

    auto finishSample = [&](std::size_t s, SampleWork& work) {
        const SampleEntry& entry = samples[s];
        SampleFacts facts;
        for (const auto& out : work.outputs) facts.hasFindings = facts.hasFindings || out->count() > 0;
        struct stat st {};
        if (lstat((options.resultsDir + entry.log).c_str(), &st) == 0) facts.logTime = st.st_mtime;
        if (facts.hasFindings || options.addressOfEverySample) {
            // The archive is opened only when needed: a sample without findings keeps it closed.
            Listing own;
            own.opened = true;
            own.names = entry.files;
            facts.address =
                SampleAddress(options.resultsDir, own, entry.log, options.deadlines.unzip,
                              [&](std::string_view m) { warn(options.program + ": " + std::string(m)); });
            facts.addressLooked = true;
        }
        return facts;
    };

    auto worker = [&]() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            workReady.wait(lock, [&] { return nextSample >= samples.size() || nextSample < first + window; });
            if (nextSample >= samples.size()) return;
            std::size_t s = nextSample, call = nextCall;
            if (s - first >= works.size()) {
                SampleWork w;
                w.calls = planCalls(s);
                w.remaining = w.calls.size();
                for (std::size_t i = 0; i < pluginCount * samples[s].pluginFiles.size(); ++i)
                    w.outputs.push_back(std::make_unique<LineBuffer>());
                works.push_back(std::move(w));
            }
            SampleWork& work = works[s - first];  // a deque keeps its elements where they are
            if (++nextCall >= callsOf(work)) {
                ++nextSample;
                nextCall = 0;
            }
            bool last = false;
            if (work.calls.empty()) {
                last = true;
            } else {
                const PluginCall plan = work.calls[call];
                lock.unlock();
                runCall(samples[s], work, plan);
                lock.lock();
                last = --work.remaining == 0;
            }
            if (last) {
                lock.unlock();
                SampleFacts facts = finishSample(s, work);
                lock.lock();
                work.facts = std::move(facts);
                work.done = true;
                sampleDone.notify_all();
            }
        }
    };

    std::vector<std::thread> pool;
    const std::size_t threads = std::min<std::size_t>(jobs, std::max<std::size_t>(1, samples.size()));
    for (std::size_t i = 0; i < threads && !samples.empty(); ++i) pool.emplace_back(worker);

    for (std::size_t s = 0; s < samples.size(); ++s) {
        SampleWork work;
        {
            std::unique_lock<std::mutex> lock(mutex);
            sampleDone.wait(lock, [&] { return !works.empty() && works.front().done; });
            work = std::move(works.front());
        }
        const SampleEntry& entry = samples[s];
        if (callbacks.onSample) callbacks.onSample(entry, work.facts);
        for (std::size_t i = 0; i < work.outputs.size(); ++i) {
            std::size_t plugin = i / entry.pluginFiles.size();
            bool read = work.outputs[i]->Replay([&](std::string_view line) {
                if (callbacks.onFinding) callbacks.onFinding(plugin, line);
            });
            if (!read)
                warn(options.program + ": findings of \"" + EscapedForMessage(options.plugins[plugin]) +
                     "\" on \"" +
                     EscapedForMessage(options.resultsDir + entry.pluginFiles[i % entry.pluginFiles.size()]) +
                     "\" could not be read back from a temporary file: some are missing");
        }
        if (callbacks.onSampleEnd) callbacks.onSampleEnd(entry);
        work.outputs.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            works.pop_front();
            ++first;
        }
        workReady.notify_all();
    }
    for (auto& t : pool) t.join();
}

}  // namespace sandock::postproc
