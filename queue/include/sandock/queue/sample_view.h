// What sandock-web reads of the queue: every row of one sample, a page of analyses newest first, and
// the analyses that ended of samples submitted over the API (for the webhooks). Read only but for the
// note of a webhook call made or given up; on PostgreSQL through functions granted to "sandock_web".
// Every text in a row is hostile input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sandock::queue {

struct SampleRowView {
    std::string type;  // "" : not typed yet
    std::string state;
    int64_t attempt = 0;
    int64_t failures = 0;
    std::string owner;  // the claim's holder (host:pid:profile), "" when not claimed
    int64_t leaseLeftMs = 0;
    int64_t enqueuedMs = 0;
    int64_t finishedMs = 0;
    std::string failure;
    int64_t priority = 0;
    std::string extension;
};

struct AnalysisRow {
    std::string md5;
    std::string type;
    std::string state;
    int64_t enqueuedMs = 0;
    int64_t finishedMs = 0;
    int64_t seq = 0;
    std::string failure;
};

// Where a page of analyses ends: the next page starts after it.
struct AnalysisCursor {
    int64_t enqueuedMs = INT64_MAX;
    int64_t seq = INT64_MAX;
};

struct FinishedSubmission {
    std::string md5;
    std::string type;
    std::string state;  // "done" or "failed"
    int64_t finishedMs = 0;
    std::string failure;
    std::string token;
    std::string webhookUrl;
    std::string webhookSecret;
};

enum class DeliveryOutcome { Delivered, GivenUp };

class SampleView {
  public:
    virtual ~SampleView() = default;
    // Every row of the sample (none: unknown), by sample-type.
    [[nodiscard]] virtual bool Rows(const std::string& md5, std::vector<SampleRowView>* rows,
                                    std::string* error) = 0;
    // Typed rows newest first (enqueue order) before the cursor, enqueued at or after sinceMs, of this state
    // (any when empty); at most limit (1 to 1000).
    [[nodiscard]] virtual bool Page(const std::string& state, int64_t sinceMs, const AnalysisCursor& before,
                                    int limit, std::vector<AnalysisRow>* rows, std::string* error) = 0;
    // Done or failed analyses finished after sinceMs of samples whose token has a webhook and for whose
    // end no call was noted yet, oldest first, 1000 at most.
    [[nodiscard]] virtual bool Finished(int64_t sinceMs, std::vector<FinishedSubmission>* rows,
                                        std::string* error) = 0;
    // Notes that the webhook was called for this end of the analysis, or given up; Finished leaves it
    // out from then on. A second note changes nothing.
    [[nodiscard]] virtual bool NoteDelivery(const FinishedSubmission& call, DeliveryOutcome outcome,
                                            std::string* error) = 0;
    // The database's clock, ms since 1970.
    [[nodiscard]] virtual bool NowMs(int64_t* now, std::string* error) = 0;
};

std::unique_ptr<SampleView> OpenSampleView(const std::string& queueText, std::string* error);

}  // namespace sandock::queue
