// pgqueue_bench [rows] [analyses] [file-kib] [collector]: against a private cluster on 127.0.0.1,
// 1. claims plus completions per second with 1, 2 and 6 workers (instant analyses, no result files);
// 2. with a fixed analysis time, 3 hosts x 2 workers against one worker;
// 3. sandock-collect's writing of analyses into a central tree, in MB/s, against cp -r of the same files
//    on the same disk (followed by sync, as the collector flushes every file).
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pg_cluster.h"
#include "sandock/fs.h"
#include "sandock/queue/collector.h"
#include "sandock/queue/schema.h"
#include "sandock/queue/sample_queue.h"

using namespace sandock;
using Clock = std::chrono::steady_clock;

namespace {

std::string Md5(int n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return buf;
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

double ClaimsAndCompletions(test::PgCluster& cluster, int rows, int workers) {
    std::string db = "b" + std::to_string(workers);
    if (!cluster.Admin("CREATE DATABASE " + db + " OWNER sandock") || !cluster.InitQueue(db)) {
        std::fprintf(stderr, "%s\n", cluster.error().c_str());
        std::exit(1);
    }
    std::string uri = cluster.Uri();
    uri = uri.substr(0, uri.rfind('/') + 1) + db;
    queue::QueueOptions options;
    options.owner = "feeder";
    std::string error;
    auto feeder = queue::OpenSampleQueue(uri, options, &error);
    if (!feeder) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    std::vector<queue::QueueItem> items;
    for (int i = 0; i < rows; ++i) {
        queue::QueueItem item;
        item.id = {Md5(i), "exe"};
        item.path = "/samples/" + std::to_string(i);
        item.extension = "exe";
        items.push_back(item);
    }
    std::vector<queue::EnqueueResult> results;
    if (!feeder->Enqueue(items, &results, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    std::atomic<int> done{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            queue::QueueOptions o;
            o.owner = "bench:" + std::to_string(w) + ":p";
            std::string e;
            auto q = queue::OpenSampleQueue(uri, o, &e);
            if (!q) return;
            for (;;) {
                queue::ClaimResult claim;
                if (q->Claim({"exe"}, &claim, &e) != queue::QueueStatus::Ok || !claim.lease) return;
                if (q->Complete(*claim.lease, {}, &e) == queue::QueueStatus::Ok) ++done;
            }
        });
    }
    for (auto& t : threads) t.join();
    double s = Seconds(start);
    if (done != rows) std::fprintf(stderr, "only %d of %d completed\n", done.load(), rows);
    return rows / s;
}

// Analyses per second of `hosts` x `perHost` workers (threads with a connection each, owners named after
// their hosts) whose analysis takes a fixed time: claim, wait, complete with two small result files.
double FixedTimeRate(test::PgCluster& cluster, const std::string& db, int analyses, int hosts, int perHost,
                     std::chrono::milliseconds analysis, const std::string& resultFile) {
    if (!cluster.Admin("CREATE DATABASE " + db + " OWNER sandock") || !cluster.InitQueue(db)) {
        std::fprintf(stderr, "%s\n", cluster.error().c_str());
        std::exit(1);
    }
    std::string uri = cluster.Uri();
    uri = uri.substr(0, uri.rfind('/') + 1) + db;
    queue::QueueOptions options;
    options.owner = "feeder";
    std::string error;
    auto feeder = queue::OpenSampleQueue(uri, options, &error);
    std::vector<queue::QueueItem> items;
    for (int i = 0; i < analyses; ++i) {
        queue::QueueItem item;
        item.id = {Md5(200000 + i), "exe"};
        item.path = "/samples/" + std::to_string(i);
        items.push_back(item);
    }
    std::vector<queue::EnqueueResult> results;
    if (!feeder || !feeder->Enqueue(items, &results, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    std::atomic<int> done{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int h = 0; h < hosts; ++h) {
        for (int w = 0; w < perHost; ++w) {
            threads.emplace_back([&, h, w] {
                queue::QueueOptions o;
                o.owner = "host" + std::to_string(h) + ":" + std::to_string(w) + ":p";
                std::string e;
                auto q = queue::OpenSampleQueue(uri, o, &e);
                if (!q) return;
                for (;;) {
                    queue::ClaimResult claim;
                    if (q->Claim({"exe"}, &claim, &e) != queue::QueueStatus::Ok || !claim.lease) return;
                    std::this_thread::sleep_for(analysis);
                    const std::string p = claim.lease->id.md5 + "++00+exe";
                    if (q->Complete(*claim.lease,
                                    {{p + "++procmon.csv", resultFile}, {p + "++ready.rdy", resultFile}},
                                    &e) == queue::QueueStatus::Ok)
                        ++done;
                }
            });
        }
    }
    for (auto& t : threads) t.join();
    double s = Seconds(start);
    if (done != analyses) std::fprintf(stderr, "only %d of %d completed\n", done.load(), analyses);
    return done / s;
}

// A result file as the activity monitor writes it: CSV lines of processes, operations, paths and
// outcomes with varying numbers and names; lz4 shrinks it to about 40 %.
std::string ActivityLog(size_t size, int seed) {
    static const char* const kProcesses[] = {"sample.exe",   "svchost.exe", "explorer.exe", "cmd.exe",
                                             "rundll32.exe", "conhost.exe", "lsass.exe",    "wscript.exe"};
    static const char* const kOperations[] = {
        "RegOpenKey", "RegQueryValue",  "RegSetValue", "CreateFile", "ReadFile",      "WriteFile",
        "CloseFile",  "Process Create", "TCP Connect", "Load Image", "QueryDirectory"};
    static const char* const kFolders[] = {"C:\\Windows\\System32",
                                           "C:\\Users\\analyst\\AppData\\Local\\Temp",
                                           "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                           "HKCU\\Software\\Classes\\CLSID", "C:\\ProgramData"};
    static const char* const kResults[] = {"SUCCESS", "NAME NOT FOUND", "ACCESS DENIED", "BUFFER OVERFLOW",
                                           "END OF FILE"};
    std::mt19937 random(static_cast<unsigned>(seed));
    auto next = [&] { return static_cast<unsigned>(random()); };
    auto pick = [&](const auto& list) { return list[next() % std::size(list)]; };
    std::string text;
    text.reserve(size + 512);
    char line[512];
    while (text.size() < size) {
        int n = std::snprintf(
            line, sizeof line,
            "\"%02u:%02u:%02u.%07u\",\"%s\",\"%u\",\"%s\",\"%s\\%08x.dat\",\"%s\",\"Offset: %u, "
            "Length: %u\"\r\n",
            next() % 24, next() % 60, next() % 60, next() % 10000000, pick(kProcesses), 1000 + next() % 8000,
            pick(kOperations), pick(kFolders), next(), pick(kResults), next() % 1000000, next() % 65536);
        text.append(line, static_cast<size_t>(n));
    }
    text.resize(size);
    return text;
}

// A result file that does not compress (a capture, a screenshot).
std::string RandomBytes(size_t size, int seed) {
    std::mt19937_64 random(static_cast<uint64_t>(seed));
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = random();
        std::memcpy(&bytes[i], &v, 8);
    }
    return bytes;
}

// A collector's database and central tree, kept over several rounds as `sandock-collect --follow` keeps
// its connections between rounds.
struct CollectorSetup {
    std::unique_ptr<queue::Connection> conn;
    std::unique_ptr<test::TempDir> central;
    std::unique_ptr<queue::Collector> collector;
};

bool OpenCollector(test::PgCluster& cluster, const std::string& db, CollectorSetup* setup) {
    if (!cluster.Admin("CREATE DATABASE " + db + " OWNER sandock")) {
        std::fprintf(stderr, "%s\n", cluster.error().c_str());
        return false;
    }
    std::string uri = cluster.Uri();
    uri = uri.substr(0, uri.rfind('/') + 1) + db;
    setup->conn =
        std::make_unique<queue::Connection>(*queue::ParseQueueUri(uri, nullptr), queue::LogLine{});
    std::string error;
    queue::InitReport report;
    if (!queue::InitSchema(*setup->conn, &report, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    setup->central = std::make_unique<test::TempDir>("pgq-bench-central");
    setup->collector = std::make_unique<queue::Collector>(
        *queue::ParseQueueUri(uri, nullptr), setup->central->path(),
        [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); });
    return true;
}

// One round of the collector over `analyses` new analyses of 4 files each (one of fileKib KiB, three
// small, stored as a completion does), then cp -r + sync of the same files.
bool CollectorAgainstCopy(CollectorSetup& setup, int round, int analyses, int fileKib, bool random) {
    test::TempDir source("pgq-bench-src"), copy("pgq-bench-cp");
    int64_t total = 0;
    for (int n = 0; n < analyses; ++n) {
        const int id = round * analyses + n;
        const std::string big = random ? RandomBytes(static_cast<size_t>(fileKib) * 1024, id)
                                       : ActivityLog(static_cast<size_t>(fileKib) * 1024, id);
        std::string md5 = Md5(100000 + id), p = md5 + "++00+exe";
        std::vector<std::pair<std::string, std::string>> files{{p + "++procmon.csv", big},
                                                               {p + "++sandock.log2", "log"},
                                                               {p + "++start.rdy", "Start!"},
                                                               {p + "++ready.rdy", "Ready!"}};
        for (const auto& [name, bytes] : files) {
            (void)setup.conn->Exec(
                "INSERT INTO result_files VALUES ($1, 'exe', $2, $3, $4, 'h:/x')",
                {queue::Param::Text(md5), queue::Param::Text(name),
                 queue::Param::Int(static_cast<long long>(bytes.size())), queue::Param::Bytes(bytes)});
            if (!test::WriteFile(source.path() + name, bytes)) return false;
            total += static_cast<int64_t>(bytes.size());
        }
        (void)setup.conn->Exec("INSERT INTO analyses VALUES ($1, 'exe', 1, 'h', 'h:1:p', 1, 0)",
                               {queue::Param::Text(md5)});
    }
    (void)std::system("sync");
    auto start = Clock::now();
    queue::CollectStats stats;
    if (!setup.collector->CollectPending(&stats)) return false;
    double collectS = Seconds(start);
    start = Clock::now();
    std::string cp = "cp -r " + source.path() + ". " + copy.path() + " && sync";
    if (std::system(cp.c_str()) != 0) return false;
    double cpS = Seconds(start);
    double mb = static_cast<double>(total) / 1e6;
    // Collected: every file in the tree, on disk, and marked collected; the bytes' deletion from the
    // database follows.
    double collectedS = collectS - stats.deleteSeconds;
    std::printf(
        "  %s %d analyses, %.1f MB: collected in %.2f s, %.1f MB/s, then deleted from the database in %.2f "
        "s; cp -r + sync: %.2f s, %.1f MB/s; ratio %.2f (with the deletion %.2f)\n",
        round == 0 ? "first round:" : "running:    ", stats.analyses, mb, collectedS, mb / collectedS,
        stats.deleteSeconds, cpS, mb / cpS, cpS / collectedS, cpS / collectS);
    // The central tree emptied between rounds, as each run's tree was its own: a disk that holds more
    // of this machine's writes slows cp and the collector alike.
    return static_cast<bool>(RemoveTree(setup.central->path())) &&
           ::mkdir(setup.central->path().c_str(), 0755) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rows = argc > 1 ? std::atoi(argv[1]) : 2000;
    int analyses = argc > 2 ? std::atoi(argv[2]) : 200;
    int fileKib = argc > 3 ? std::atoi(argv[3]) : 1024;
    // "collector": only the collector's measurement.
    const bool collectorOnly = argc > 4 && std::string(argv[4]) == "collector";
    // The server's files go to memory (/dev/shm where it exists), as if on a machine of its own: then a
    // flush of the central tree, or cp's sync, does not also write the server's tables.
    const char* tmp = std::getenv("TMPDIR");
    const std::string tmpBefore = tmp ? tmp : "";
    if (IsDirectory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    test::PgCluster cluster;
    if (tmpBefore.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", tmpBefore.c_str(), 1);
    if (!cluster.Create()) {
        std::fprintf(stderr, "cluster: %s\n", cluster.error().c_str());
        return 1;
    }
    if (collectorOnly) rows = 0;
    if (rows > 0)
        std::printf("PostgreSQL queue on 127.0.0.1, %d rows (claim + complete, instant analyses):\n", rows);
    for (int workers : {1, 2, 6})
        if (rows > 0)
            std::printf("  %d worker(s): %.0f claims+completions per second\n", workers,
                        ClaimsAndCompletions(cluster, rows, workers));

    // Fixed analysis time: 3 hosts x 2 workers against one worker.
    if (!collectorOnly) {
        test::TempDir dir("pgq-bench-result");
        const std::string resultFile = dir.path() + "result";
        if (!test::WriteFile(resultFile, std::string(16 * 1024, 'r'))) return 1;
        const auto analysis = std::chrono::milliseconds(500);
        double one = FixedTimeRate(cluster, "f1", 20, 1, 1, analysis, resultFile);
        double six = FixedTimeRate(cluster, "f6", 240, 3, 2, analysis, resultFile);
        std::printf(
            "Fixed analysis time %lld ms: 1 worker %.2f per second; 3 hosts x 2 workers %.2f per second: "
            "%.3f x 6 x one worker's rate\n",
            static_cast<long long>(analysis.count()), one, six, six / (6 * one));
    }

    // The collector against cp -r + sync: the first round of a new collector (its connections, and the
    // server's processes behind them, new), then rounds of the running collector (the disk's figures vary
    // from run to run).
    for (bool random : {false, true}) {
        std::printf("Collector, result files %s:\n", random ? "that do not compress" : "of activity logs");
        CollectorSetup setup;
        if (!OpenCollector(cluster, random ? "r" : "c", &setup)) return 1;
        for (int round = 0; round < 4; ++round)
            if (!CollectorAgainstCopy(setup, round, analyses, fileKib, random)) return 1;
    }
    return 0;
}
