// The operator's commands on the queue's work: status (also `sandock-submit QUEUE --status`), retry and
// forget. Every text of a row may have been written by another host: it passes the printable mask
// before it reaches a terminal, and the JSON status carries it masked the same way.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sandock/exchange.h"
#include "sandock/queue/queue_commands.h"
#include "sandock/text.h"

namespace sandock::queue {

namespace {

// Converts to long long so that each count matches %lld whatever type int64_t is on the platform.
long long Ll(int64_t v) {
    return static_cast<long long>(v);
}

// "MD5+TYPE", or "MD5 (to be typed)" for an untyped submission's own row.
std::string RowLabel(const QueueId& id) {
    // Each text from the row is passed through Printable separately before being joined.
    return Printable(id.md5) + (id.type.empty() ? " (to be typed)" : "+" + Printable(id.type));
}

// "done", "failed: REASON", "held by OWNER".
std::string StateText(const SampleRow& row) {
    // Failed and Claimed carry their row's text; every other state prints only its name.
    switch (row.state) {
        case QueueState::Failed:
            return "failed: " + Printable(row.failure);
        case QueueState::Claimed:
            return "held by " + Printable(row.owner);
        default:
            return QueueStateName(row.state);
    }
}

// Durations arrive in milliseconds and are divided to whole seconds, truncating, so 1999 ms prints
// as 1 s.
void PrintText(SampleQueue& queue, const QueueOverview& o, const std::vector<Holding>& holdings,
               const std::vector<GivenUp>& failed, std::FILE* out) {
    std::fprintf(out, "queue: %s\n", queue.Describe().c_str());
    std::fprintf(out, "submitted, not yet typed: %lld\nqueued: %lld\nclaimed: %lld", Ll(o.untyped),
                 Ll(o.queued), Ll(o.claimed));
    // The lease and collection notes appear only when their counts are positive.
    if (o.leaseRunOut > 0) std::fprintf(out, " (lease run out: %lld)", Ll(o.leaseRunOut));
    std::fprintf(out, "\ndone: %lld", Ll(o.done));
    if (o.notCollected > 0)
        std::fprintf(out, " (not yet collected: %lld, the oldest for %lld s)", Ll(o.notCollected),
                     Ll(o.oldestNotCollectedMs / 1000));
    std::fprintf(out, "\nfailed: %lld\ntotal: %lld\n", Ll(o.failed), Ll(o.total()));
    for (const Holding& h : holdings) {
        // A negative leaseLeftMs means the lease has run out; zero still prints "0 s left".
        const std::string lease = h.leaseLeftMs >= 0
                                      ? "lease " + std::to_string(h.leaseLeftMs / 1000) + " s left"
                                      : "lease run out";
        std::fprintf(out, "held by %s: %s, attempt %lld, for %lld s, %s: %s\n", Printable(h.owner).c_str(),
                     RowLabel(h.id).c_str(), Ll(h.attempt), Ll(h.ageMs / 1000), lease.c_str(),
                     Printable(h.path).c_str());
    }
    for (const GivenUp& f : failed) {
        // Unlike RowLabel, an untyped failure shows the bare MD5 with no "(to be typed)".
        const std::string what = Printable(f.id.md5) + (f.id.type.empty() ? "" : "+" + Printable(f.id.type));
        std::fprintf(out, "failed: %s (%s): %s\n", what.c_str(), Printable(f.failure).c_str(),
                     Printable(f.path).c_str());
    }
}

void PrintJson(SampleQueue& queue, const QueueOverview& o, const std::vector<Holding>& holdings,
               const std::vector<GivenUp>& failed, std::FILE* out) {
    // Counts and durations stay raw numbers in milliseconds, whereas the text output gives
    // seconds.
    nlohmann::json status = {
        {"queue", queue.Describe()},
        {"counts",
         {{"untyped", o.untyped},
          {"queued", o.queued},
          {"claimed", o.claimed},
          {"lease_run_out", o.leaseRunOut},
          {"done", o.done},
          {"not_collected", o.notCollected},
          {"oldest_not_collected_ms", o.oldestNotCollectedMs},
          {"failed", o.failed},
          {"total", o.total()}}},
        {"claims", nlohmann::json::array()},
        {"failures", nlohmann::json::array()},
    };
    for (const Holding& h : holdings)
        status["claims"].push_back({{"md5", Printable(h.id.md5)},
                                    {"type", Printable(h.id.type)},
                                    {"owner", Printable(h.owner)},
                                    {"host", Printable(OwnerHost(h.owner))},
                                    {"attempt", h.attempt},
                                    {"age_ms", h.ageMs},
                                    {"lease_left_ms", h.leaseLeftMs},
                                    {"path", Printable(h.path)}});
    for (const GivenUp& f : failed)
        status["failures"].push_back({{"md5", Printable(f.id.md5)},
                                      {"type", Printable(f.id.type)},
                                      {"failure", Printable(f.failure)},
                                      {"path", Printable(f.path)}});
    // A row's bytes need not be UTF-8: replaced, never a failure.
    std::fprintf(out, "%s\n", status.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// MD5 or MD5+TYPE as the operator names a sample; false for anything else.
bool ParseSampleName(const std::string& text, bool typeAllowed, std::string* md5,
                     std::optional<std::string>* type) {
    // md5 takes everything before the first '+' even when the call then returns false, and type is
    // set only when a '+' is present and typeAllowed holds.
    const size_t plus = text.find('+');
    *md5 = text.substr(0, plus);
    if (!exchange::IsMd5Digest(*md5)) return false;
    if (plus == std::string::npos) return true;
    if (!typeAllowed) return false;
    *type = text.substr(plus + 1);
    return exchange::IsPlainTypeName(**type);
}

// One line for a refusal of the database: a role other than the owner is told who may.
void PrintRefusal(const char* what, SampleQueue& queue, const std::string& error, std::FILE* err) {
    // The hint is chosen by a substring match on the database's message.
    std::fprintf(err, "sandock-queue: %s: the queue %s refused (%s)%s\n", what, queue.Describe().c_str(),
                 Printable(error).c_str(),
                 error.find("permission denied") != std::string::npos
                     ? "; only the role that owns the queue may do this"
                     : "");
}

}  // namespace

// Opens with mustExist set and prints exactly one line on failure, telling a missing queue apart
// from any other failure; callers turn the null result into exit status 2.
std::unique_ptr<SampleQueue> OpenExistingQueue(const std::string& queueText, const std::string& owner,
                                               const char* program, std::FILE* err) {
    QueueOptions options;
    options.owner = owner;
    options.mustExist = true;
    std::string error;
    bool noSuchQueue = false;
    std::unique_ptr<SampleQueue> queue = OpenSampleQueue(queueText, options, &error, &noSuchQueue);
    if (queue) return queue;
    if (noSuchQueue)
        std::fprintf(err, "%s: %s: %s (`sandock-queue QUEUE init` makes one)\n", program,
                     Printable(queueText).c_str(), kNoSuchQueue);
    else
        std::fprintf(err, "%s: the queue %s cannot be used: %s\n", program, Printable(queueText).c_str(),
                     Printable(error).c_str());
    return nullptr;
}

int PrintQueueStatus(SampleQueue& queue, bool json, const char* program, std::FILE* out, std::FILE* err) {
    QueueOverview overview;
    std::vector<Holding> holdings;
    std::vector<GivenUp> failed;
    std::string error;
    // The reads short-circuit, so error holds the message of the first that failed, and nothing
    // goes to out unless all three succeed.
    if (!queue.Overview(&overview, &error) || !queue.Holdings(&holdings, &error) ||
        !queue.Failures(&failed, &error)) {
        std::fprintf(err, "%s: the queue %s could not be read: %s\n", program, queue.Describe().c_str(),
                     Printable(error).c_str());
        return 1;
    }
    if (json)
        PrintJson(queue, overview, holdings, failed, out);
    else
        PrintText(queue, overview, holdings, failed, out);
    return 0;
}

// Once any row is typed, untyped rows are hidden, and each entry gets its type only if more than
// one is shown: rows {untyped done, exe done, dll failed: X} give "exe done; dll failed: X"; a
// lone untyped row gives "done"; no rows give "".
std::string KnownSampleText(const std::vector<SampleRow>& rows) {
    std::vector<const SampleRow*> shown;
    const bool typed =
        std::any_of(rows.begin(), rows.end(), [](const SampleRow& r) { return !r.id.type.empty(); });
    for (const SampleRow& row : rows) {
        if (!row.id.type.empty() || !typed) shown.push_back(&row);
    }
    std::string text;
    for (const SampleRow* row : shown) {
        if (!text.empty()) text += "; ";
        if (shown.size() > 1) text += Printable(row->id.type) + " ";
        text += StateText(*row);
    }
    return text;
}

int StatusCommand(const std::string& queueText, const QueueCommandArgs& args, std::FILE* out,
                  std::FILE* err) {
    // Accepts no arguments or exactly "--json"; the flag's presence alone selects JSON.
    if (args.size() > 1 || (args.size() == 1 && args[0] != "--json")) return kWrongUsage;
    auto queue = OpenExistingQueue(queueText, "sandock-queue", "sandock-queue", err);
    if (!queue) return 2;
    return PrintQueueStatus(*queue, !args.empty(), "sandock-queue", out, err);
}

int RetryCommand(const std::string& queueText, const QueueCommandArgs& args, std::FILE* out, std::FILE* err) {
    std::string md5;
    std::optional<std::string> type;
    if (args.size() != 1 || !ParseSampleName(args[0], true, &md5, &type)) return kWrongUsage;
    auto queue = OpenExistingQueue(queueText, "sandock-queue", "sandock-queue", err);
    if (!queue) return 2;
    std::vector<SampleRow> rows;
    std::string error;
    if (!queue->Retry(md5, type, &rows, &error)) {
        PrintRefusal("retry", *queue, error, err);
        return 1;
    }
    // An empty result means no row matched, which is reported on out and ends with status 1.
    if (rows.empty()) {
        std::fprintf(out, "%s: not in the queue\n", Printable(args[0]).c_str());
        return 1;
    }
    bool any = false;
    // Status 0 needs at least one changed row; an untyped row already done means its typed
    // analyses take the retry instead.
    for (const SampleRow& row : rows) {
        any = any || row.changed;
        if (row.changed)
            std::fprintf(out, "%s: queued again, to be analysed once more (was %s)\n",
                         RowLabel(row.id).c_str(), StateText(row).c_str());
        else if (row.id.type.empty() && row.state == QueueState::Done)
            std::fprintf(out, "%s: typed already, its analyses are retried instead\n",
                         RowLabel(row.id).c_str());
        else
            std::fprintf(out, "%s: not retried, it is %s\n", RowLabel(row.id).c_str(),
                         StateText(row).c_str());
    }
    return any ? 0 : 1;
}

int ForgetCommand(const std::string& queueText, const QueueCommandArgs& args, std::FILE* out,
                  std::FILE* err) {
    std::string md5;
    std::optional<std::string> type;
    // Forget takes only a bare MD5, so every row of that sample is affected.
    if (args.size() != 1 || !ParseSampleName(args[0], false, &md5, &type)) return kWrongUsage;
    auto queue = OpenExistingQueue(queueText, "sandock-queue", "sandock-queue", err);
    if (!queue) return 2;
    std::vector<SampleRow> rows;
    std::string error;
    if (!queue->Forget(md5, &rows, &error)) {
        PrintRefusal("forget", *queue, error, err);
        return 1;
    }
    if (rows.empty()) {
        // md5 has already passed IsMd5Digest, so it is printed without masking.
        std::fprintf(out, "%s: not in the queue\n", md5.c_str());
        return 1;
    }
    for (const SampleRow& row : rows) {
        // A claimed row is still dropped, and its worker's later completion will be refused; any
        // non-empty result ends with status 0.
        std::fprintf(out, "%s: forgotten (was %s%s)\n", RowLabel(row.id).c_str(), StateText(row).c_str(),
                     row.state == QueueState::Claimed ? ", whose completion the queue now refuses" : "");
    }
    return 0;
}

}  // namespace sandock::queue
