// The shared sample queue, measured:
//  1. samples per hour with N = 1, 2, 4, 8 real sandock-cpr workers, each with its own fake VM whose
//     Proband takes a fixed time per analysis (so the CPU is not the limit), against N x the single
//     worker's rate;
//  2. claim latency (median, 99th percentile) of the SQLite queue holding 100 000 analyses;
//  3. the queue's size per 100 000 analyses.
//
// A run's rate is given twice: over the whole batch (start-up and the wait for the last sample
// included) and in steady state, over the middle 80 % of the completions (by the ready markers' times),
// which is what a queue that never runs dry delivers.
//
//   QUEUE_BENCH_WORKERS   list of N (default "1 2 4 8")
//   QUEUE_BENCH_PER_WORKER  samples per worker and run (default 6)
//   QUEUE_BENCH_ANALYSIS  seconds the simulated Proband takes per analysis (default 3)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sandock/queue/sample_queue.h"
#include "simulated_guest.h"

using namespace sandock;
using namespace sandock::simulated_guest;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

struct Rate {
    double batch = 0;   // samples per hour from the first start to the last worker's end
    double steady = 0;  // samples per hour between the 10th and the 90th percentile completion
};

// One run of n workers over n * perWorker samples.
Rate Throughput(int n, int perWorker, double analysisSeconds) {
    std::vector<std::unique_ptr<Sandbox>> boxes;
    for (int i = 0; i < n; ++i) boxes.push_back(std::make_unique<Sandbox>());
    Sandbox& shared = *boxes[0];
    const std::string queueText = "sqlite:" + shared.root + "queue.db";
    const int samples = n * perWorker;
    for (int i = 0; i < samples; ++i)
        shared.AddSample("s" + std::to_string(i) + ".bin", "bench " + std::to_string(i));
    for (auto& box : boxes) {
        ProfileSetup setup;
        setup.samplesource = shared.samples;
        setup.resultsDirectory = shared.results;
        setup.types = {BinType()};
        setup.types[0].fileTool = "true";
        setup.types[0].timeoutResult = static_cast<int>(analysisSeconds) + 30;
        setup.generalLines = {"samplequeue = " + queueText};
        box->WriteProfile("bench.pref", setup);
        box->SetProband("normal", analysisSeconds);
    }
    auto start = Clock::now();
    std::vector<pid_t> pids;
    for (auto& box : boxes) pids.push_back(box->StartWorker({"bench.pref", "force"}));
    for (int i = 0; i < n; ++i) boxes[i]->WaitWorker(pids[i], 3600);
    double seconds = Seconds(Clock::now() - start);
    std::vector<double> finished;
    for (const std::string& name : SortedEntries(shared.results + "ready/")) {
        if (name.find("++ready.rdy") == std::string::npos) continue;
        struct stat st {};
        if (::stat((shared.results + "ready/" + name).c_str(), &st) != 0) continue;
        finished.push_back(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
    }
    const int done = static_cast<int>(finished.size());
    if (done != samples) std::printf("  (only %d of %d samples done)\n", done, samples);
    Rate rate;
    rate.batch = done / seconds * 3600.0;
    std::sort(finished.begin(), finished.end());
    const size_t low = finished.size() / 10, high = finished.size() * 9 / 10;
    if (high > low + 1 && finished[high] > finished[low])
        rate.steady = static_cast<double>(high - low) / (finished[high] - finished[low]) * 3600.0;
    return rate;
}

void ClaimLatencyAndSize() {
    test::TempDir dir("sandock-queue-bench");
    const std::string file = dir.path() + "queue.db";
    queue::QueueOptions options;
    options.owner = "bench";
    std::string error;
    auto q = queue::OpenSampleQueue("sqlite:" + file, options, &error);
    if (!q) {
        std::printf("queue: %s\n", error.c_str());
        return;
    }
    constexpr int kRows = 100000;
    std::vector<queue::QueueItem> batch;
    std::vector<queue::EnqueueResult> results;
    auto feedStart = Clock::now();
    for (int i = 0; i < kRows; ++i) {
        queue::QueueItem item;
        char md5[33];
        std::snprintf(md5, sizeof md5, "%032x", i);
        item.id = {md5, "exe"};
        item.path = "/srv/samples/incoming/2026/12/sample-" + std::to_string(i) + ".exe";
        item.extension = "exe";
        item.priority = i % 3;
        batch.push_back(std::move(item));
        if (batch.size() == 1000) {
            if (!q->Enqueue(batch, &results, &error)) std::printf("enqueue: %s\n", error.c_str());
            batch.clear();
        }
    }
    double feed = Seconds(Clock::now() - feedStart);
    struct stat st {};
    ::stat(file.c_str(), &st);
    std::printf(
        "queue of %d analyses: %.1f MiB (database file after a checkpoint-free feed: %lld bytes), fed in "
        "%.1f s\n",
        kRows, st.st_size / 1048576.0, static_cast<long long>(st.st_size), feed);

    std::vector<double> claims;
    for (int i = 0; i < 2000; ++i) {
        queue::ClaimResult r;
        auto t = Clock::now();
        if (q->Claim({"exe"}, &r, &error) != queue::QueueStatus::Ok || !r.lease) {
            std::printf("claim: %s\n", error.c_str());
            return;
        }
        claims.push_back(Seconds(Clock::now() - t) * 1000.0);
        if (q->Complete(*r.lease, {}, &error) != queue::QueueStatus::Ok)
            std::printf("complete: %s\n", error.c_str());
    }
    std::sort(claims.begin(), claims.end());
    std::printf("claim latency over %zu claims (synchronous=FULL): median %.2f ms, 99th percentile %.2f ms\n",
                claims.size(), claims[claims.size() / 2], claims[claims.size() * 99 / 100]);
}

}  // namespace

int main() {
    ClaimLatencyAndSize();
    std::vector<int> ns;
    std::istringstream list(std::getenv("QUEUE_BENCH_WORKERS") ? std::getenv("QUEUE_BENCH_WORKERS")
                                                               : "1 2 4 8");
    for (int n; list >> n;) ns.push_back(n);
    const int perWorker = EnvInt("QUEUE_BENCH_PER_WORKER", 6);
    const double analysis = EnvInt("QUEUE_BENCH_ANALYSIS", 3);
    Rate single;
    for (int n : ns) {
        Rate rate = Throughput(n, perWorker, analysis);
        if (n == 1) single = rate;
        if (single.batch > 0 && single.steady > 0)
            std::printf(
                "N = %d: %.0f samples per hour over the batch (%.2f x N x one worker's), %.0f in steady "
                "state (%.2f x N x one worker's)\n",
                n, rate.batch, rate.batch / (n * single.batch), rate.steady,
                rate.steady / (n * single.steady));
        else
            std::printf("N = %d: %.0f samples per hour over the batch, %.0f in steady state\n", n, rate.batch,
                        rate.steady);
        std::fflush(stdout);
    }
    return 0;
}
