// Webhook calls: when an analysis of a sample that a token submitted ends (done or failed), a signed POST
// to the token's webhook. One thread of its own reads the ends from the queue's database, calls each
// address with bounded time-outs, retries with back-off until a day after the analysis ended, and notes
// each call made or given up in the database, so that a restarted server calls nobody twice. The
// server's request threads never wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sandock/queue/sample_view.h"

namespace sandock::web {

struct WebhookOptions {
    std::string queueText;
    std::chrono::milliseconds pollInterval{5000};  // how often the database is asked for new ends
    // The waits after the 1st, 2nd ... failed call; the last repeats.
    std::vector<std::chrono::milliseconds> backoff{std::chrono::seconds(30), std::chrono::minutes(2),
                                                   std::chrono::minutes(10), std::chrono::minutes(30),
                                                   std::chrono::hours(1)};
    std::chrono::milliseconds giveUpAfter{std::chrono::hours(24)};  // from the analysis's end
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds callTimeout{15000};  // the whole call, connection included
    size_t capacity = 256;                         // calls pending at once; more wait in the database
    std::function<void(const std::string&)> log;
};

// The JSON body of the call for one end of an analysis (docs/web.md).
std::string WebhookBody(const queue::FinishedSubmission& end);
// The X-Sandock-Signature header's value: "sha256=" and the lower-case hex HMAC-SHA256 of the body
// under the token's webhook secret.
std::string WebhookSignature(std::string_view secret, std::string_view body);

class WebhookDelivery {
  public:
    explicit WebhookDelivery(WebhookOptions options);
    ~WebhookDelivery();
    WebhookDelivery(const WebhookDelivery&) = delete;
    WebhookDelivery& operator=(const WebhookDelivery&) = delete;
    void Start();
    // Ends the thread; a call in progress is broken off (and made again after a restart).
    void Stop();

  private:
    // One end of an analysis to announce.
    struct Pending {
        queue::FinishedSubmission end;
        int attempts = 0;
        std::chrono::steady_clock::time_point nextCall;
        std::chrono::steady_clock::time_point giveUpAt;
        std::string lastCause;
        bool decided = false;  // called or given up; only the note in the database is missing
        queue::DeliveryOutcome outcome = queue::DeliveryOutcome::Delivered;
    };

    void Run();
    void Poll();
    void CallDue();
    bool Stopping();
    void Log(const std::string& line) const {
        if (options_.log) options_.log(line);
    }

    WebhookOptions options_;
    std::unique_ptr<queue::SampleView> view_;
    std::string lastPollError_;
    std::map<std::string, Pending> pending_;  // by delivery id
    std::chrono::steady_clock::time_point nextPoll_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sandock::web
