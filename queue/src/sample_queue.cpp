#include "sandock/queue/sample_queue.h"

#include <algorithm>

#include "sandock/exchange.h"
#include "sandock/queue/connection.h"
#include "sandock/text.h"

namespace sandock::queue {

std::unique_ptr<SampleQueue> OpenSqliteQueue(const std::string& path, const QueueOptions& options,
                                             std::string* error, bool* noSuchQueue);
std::unique_ptr<SampleQueue> OpenPostgresqlQueue(const std::string& uri, const QueueOptions& options,
                                                 std::string* error, bool* noSuchQueue);

namespace {

constexpr std::string_view kSqliteScheme = "sqlite:";

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A URL of the form scheme://user:password@host/...: the password part, if any.
bool UrlHoldsPassword(const std::string& queueText) {
    size_t start = queueText.find("://");
    if (start == std::string::npos) return false;
    start += 3;
    size_t end = queueText.find_first_of("/?#", start);
    std::string authority =
        queueText.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) return true;
    std::string lower = ToLowerAscii(queueText);
    return lower.find("password=") != std::string::npos;
}

}  // namespace

const char* QueueStateName(QueueState state) {
    switch (state) {
        case QueueState::Queued:
            return "queued";
        case QueueState::Claimed:
            return "claimed";
        case QueueState::Done:
            return "done";
        case QueueState::Failed:
            return "failed";
    }
    return "queued";
}

std::optional<QueueState> QueueStateFromName(const std::string& name) {
    for (QueueState s : {QueueState::Queued, QueueState::Claimed, QueueState::Done, QueueState::Failed}) {
        if (name == QueueStateName(s)) return s;
    }
    return std::nullopt;
}

std::string QueueItemRefusal(const QueueItem& item) {
    if (!exchange::IsMd5Digest(item.id.md5))
        return "not an MD5 digest in lower-case hexadecimal: " + PrintableHead(item.id.md5, 100);
    if (HasControlCharacters(item.id.type) || HasControlCharacters(item.path) ||
        HasControlCharacters(item.extension))
        return "sample-type, path or extension holds control characters";
    return "";
}

std::string ClaimedRowRefusal(const Lease& lease, const std::vector<std::string>& types) {
    if (!exchange::IsMd5Digest(lease.id.md5))
        return "malformed row: the MD5 is not 32 lower-case hexadecimal digits";
    if (!lease.id.type.empty() && std::find(types.begin(), types.end(), lease.id.type) == types.end())
        return "malformed row: not a sample-type this worker claims";
    // A worker's extension is what follows the last "." of a file name: never a "/".
    if (HasControlCharacters(lease.path) || HasControlCharacters(lease.extension) ||
        lease.extension.find('/') != std::string::npos)
        return "malformed row: control characters in the path or the extension, or a \"/\" in the extension";
    return "";
}

void QueueCounts::Set(const std::string& stateName, int64_t n) {
    auto state = QueueStateFromName(stateName);
    if (!state) return;
    switch (*state) {
        case QueueState::Queued:
            queued = n;
            break;
        case QueueState::Claimed:
            claimed = n;
            break;
        case QueueState::Done:
            done = n;
            break;
        case QueueState::Failed:
            failed = n;
            break;
    }
}

std::string OwnerHost(const std::string& owner) {
    const size_t colon = owner.find(':');
    return colon == std::string::npos ? owner : owner.substr(0, colon);
}

void QueueOverview::Add(const std::string& name, int64_t n) {
    if (name == "untyped") {
        untyped += n;
        return;
    }
    if (name == "lease_run_out") {
        leaseRunOut += n;
        claimed += n;
        return;
    }
    const std::optional<QueueState> state = QueueStateFromName(name);
    if (!state) return;
    switch (*state) {
        case QueueState::Queued:
            queued += n;
            break;
        case QueueState::Claimed:
            claimed += n;
            break;
        case QueueState::Done:
            done += n;
            break;
        case QueueState::Failed:
            failed += n;
            break;
    }
}

bool RetryTakes(const SampleRow& row, bool typeGiven, const std::vector<SampleRow>& rowsOfSample) {
    if (row.state != QueueState::Done && row.state != QueueState::Failed) return false;
    if (typeGiven || !row.id.type.empty() || row.state == QueueState::Failed) return true;
    return std::none_of(rowsOfSample.begin(), rowsOfSample.end(),
                        [](const SampleRow& r) { return !r.id.type.empty(); });
}

bool QueueTextAcceptable(const std::string& queueText, std::string* why) {
    if (queueText.empty()) return true;
    if (HasControlCharacters(queueText)) {
        *why = "the queue text holds control characters";
        return false;
    }
    if (UrlHoldsPassword(queueText)) {
        // The profile travels into the guest with every sample: a password there is the malware's.
        *why =
            "the queue text holds a password, and the profile is copied into the guest: keep the "
            "password out of the profile (a password file of the database client)";
        return false;
    }
    if (StartsWith(queueText, kSqliteScheme)) {
        if (queueText.size() == kSqliteScheme.size()) {
            *why = "no database file after \"sqlite:\"";
            return false;
        }
        return true;
    }
    if (queue::IsPostgresqlUri(queueText)) return queue::ParseQueueUri(queueText, why).has_value();
    *why = "unknown queue kind (known: \"sqlite:PATH\", \"postgresql://USER@HOST/DB\")";
    return false;
}

std::unique_ptr<SampleQueue> OpenSampleQueue(const std::string& queueText, const QueueOptions& options,
                                             std::string* error, bool* noSuchQueue) {
    bool unused = false;
    if (!noSuchQueue) noSuchQueue = &unused;
    *noSuchQueue = false;
    std::string why;
    if (queueText.empty()) {
        *error = "no queue named";
        return nullptr;
    }
    if (!QueueTextAcceptable(queueText, &why)) {
        *error = why;
        return nullptr;
    }
    if (StartsWith(queueText, kSqliteScheme))
        return OpenSqliteQueue(queueText.substr(kSqliteScheme.size()), options, error, noSuchQueue);
    if (queue::IsPostgresqlUri(queueText)) return OpenPostgresqlQueue(queueText, options, error, noSuchQueue);
    *error = "unknown queue kind";
    return nullptr;
}

}  // namespace sandock::queue
