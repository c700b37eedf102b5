/*
 * Posts a signed JSON note for each finished analysis to the webhook of the token that submitted
 * it. One thread runs Run, which calls Poll to read finished submissions from the queue's sample
 * view into pending_, keyed by token and delivery id. It then calls CallDue to make each due call
 * with libcurl, retrying on the backoff schedule until a give-up time taken from the database
 * clock. An outcome (delivered or given up) is noted back in the queue before the entry is
 * dropped. stopping_ is shared with Stop under mutex_, and libcurl's progress callback also reads
 * it to break off a call in flight.
 */
#include "sandock/web/webhooks.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sandock/text.h"

namespace sandock::web {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Example: md5 "m", type "exe", finishedMs 42 give "m/exe/42"; a later end of the same analysis
// gets a new id.
std::string DeliveryId(const queue::FinishedSubmission& end) {
    return end.md5 + "/" + end.type + "/" + std::to_string(end.finishedMs);
}

// What a log line says of one end: token, analysis, state (all from the database: masked).
std::string Describe(const queue::FinishedSubmission& end) {
    return "webhook of token " + Printable(end.token) + " for " + Printable(end.md5) + "/" +
           Printable(end.type) + " (" + Printable(end.state) + ")";
}

// Drops the receiver's reply; returning the full size tells libcurl it was consumed.
size_t Discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

// Breaks a call off when the server stops.
int Progress(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl abort the transfer, so Stop also ends a call that is waiting
    // on a slow receiver.
    return (*static_cast<std::function<bool()>*>(stopping))() ? 1 : 0;
}

}  // namespace

// Only state "done" yields "analysis.done"; every other state becomes "analysis.failed" and
// carries the failure text. Links are server-relative paths. The dump is compact, and these exact
// bytes are both signed and sent.
std::string WebhookBody(const queue::FinishedSubmission& end) {
    Json body = {
        {"event", end.state == "done" ? "analysis.done" : "analysis.failed"},
        {"delivery", DeliveryId(end)},
        {"md5", end.md5},
        {"sample_type", end.type},
        {"state", end.state},
        {"finished_ms", end.finishedMs},
        {"token", end.token},
        {"links",
         {{"sample", "/api/v1/samples/" + end.md5},
          {"analysis", "/api/v1/analyses/" + end.md5 + "/" + end.type}}},
    };
    if (end.state != "done") body["failure"] = end.failure;
    // Rows are hostile: bytes that are not UTF-8 are replaced rather than thrown on.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// HMAC-SHA256 of the exact body bytes under the token's secret, written as "sha256=" plus
// lowercase hex (64 digits for the 32-byte digest). "" means OpenSSL failed, and CallDue counts
// that as a failed attempt.
std::string WebhookSignature(std::string_view secret, std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length))
        return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "sha256=";
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xA5 becomes "a5".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// An empty backoff would leave CallDue's backoff[step] with no element, so one one-minute step is
// supplied; capacity of at least 1 lets Poll take entries.
WebhookDelivery::WebhookDelivery(WebhookOptions options) : options_(std::move(options)) {
    if (options_.backoff.empty()) options_.backoff.push_back(std::chrono::minutes(1));
    options_.capacity = std::max<size_t>(options_.capacity, 1);
}

WebhookDelivery::~WebhookDelivery() {
    Stop();
}

// Does nothing while a thread runs; resetting stopping_ lets a stopped delivery start again.
void WebhookDelivery::Start() {
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
}

// May run more than once, and the destructor calls it; the flag is set under the lock so Run's
// wait predicate sees it before the join.
void WebhookDelivery::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Read from the delivery thread and from inside libcurl's progress callback.
bool WebhookDelivery::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

// Each round polls when nextPoll_ is due, makes due calls, then sleeps until the next poll or the
// earliest undecided retry, or until Stop.
void WebhookDelivery::Run() {
    while (!Stopping()) {
        if (Clock::now() >= nextPoll_) {
            Poll();
            nextPoll_ = Clock::now() + options_.pollInterval;
        }
        CallDue();
        Clock::time_point wakeAt = nextPoll_;
        // Notes that failed are made again after the next poll.
        for (const auto& [id, p] : pending_)
            if (!p.decided) wakeAt = std::min(wakeAt, p.nextCall);
        std::unique_lock<std::mutex> lock(mutex_);
        // Only stopping ends the wait early; a spurious wake just runs another round.
        wake_.wait_until(lock, wakeAt, [this] { return stopping_; });
    }
}

// Opens the view lazily and reopens it after any failure. The give-up deadline is worked out on
// the database clock and carried over as a steady-clock span. Example in ms: finishedMs 10,000,
// giveUpAfter 3,600,000, dbNow 20,000 gives left = 3,590,000. When dbNow is already past the sum,
// left is 0 and the first failure gives up. New entries are due at once.
void WebhookDelivery::Poll() {
    std::string error;
    if (!view_) view_ = queue::OpenSampleView(options_.queueText, &error);
    int64_t dbNow = 0;
    std::vector<queue::FinishedSubmission> ends;
    if (!view_ || !view_->NowMs(&dbNow, &error) || !view_->Finished(0, &ends, &error)) {
        // Logged once per cause; asked again at the next poll over a new connection.
        if (error != lastPollError_) Log("webhooks: the queue cannot be read: " + Printable(error));
        lastPollError_ = error;
        view_.reset();
        return;
    }
    if (!lastPollError_.empty()) Log("webhooks: the queue can be read again");
    lastPollError_.clear();
    const Clock::time_point now = Clock::now();
    for (queue::FinishedSubmission& end : ends) {
        // Entries beyond capacity are skipped and picked up by a later poll once others are
        // erased.
        if (pending_.size() >= options_.capacity) break;
        std::string id = end.token + "/" + DeliveryId(end);
        // An entry still pending, whether retrying or decided but not yet noted, keeps its
        // attempts and deadline.
        if (pending_.contains(id)) continue;
        const auto left = std::chrono::milliseconds(
            std::max<int64_t>(0, end.finishedMs + options_.giveUpAfter.count() - dbNow));
        Pending p;
        p.nextCall = now;
        p.giveUpAt = now + left;
        p.end = std::move(end);
        pending_.emplace(std::move(id), std::move(p));
    }
}

// Walks pending_ once. An undecided due entry gets one attempt: a 2xx becomes Delivered, a failure
// at or past giveUpAt becomes GivenUp, and any other failure schedules a retry. Decided entries
// are noted and erased; when the view is closed or the note fails, they wait until Poll reopens
// the view.
void WebhookDelivery::CallDue() {
    for (auto it = pending_.begin(); it != pending_.end() && !Stopping();) {
        Pending& p = it->second;
        if (!p.decided && Clock::now() >= p.nextCall) {
            const std::string& url = p.end.webhookUrl;
            const std::string body = WebhookBody(p.end);
            const std::string signature = WebhookSignature(p.end.webhookSecret, body);
            long status = 0;
            std::string cause;
            ++p.attempts;
            // Setting the give-up time to now makes this first attempt end as given up, with no
            // network call.
            if (!(url.starts_with("http://") || url.starts_with("https://"))) {
                cause = "not an http:// or https:// address";
                p.giveUpAt = Clock::now();
            } else if (signature.empty()) {
                cause = "the signature could not be made";
            } else if (CURL* curl = curl_easy_init(); !curl) {
                cause = "libcurl could not start a call";
            } else {
                char curlError[CURL_ERROR_SIZE] = "";
                curl_slist* headers = nullptr;
                headers = curl_slist_append(headers, "Content-Type: application/json");
                headers = curl_slist_append(headers, ("X-Sandock-Signature: " + signature).c_str());
                // An empty Expect header turns off libcurl's 100-continue wait, so the body goes
                // at once.
                headers = curl_slist_append(headers, "Expect:");
                std::function<bool()> stopping = [this] { return Stopping(); };
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                // Only http and https, with no redirects followed, so the signed body reaches only
                // the configured URL.
                curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
                curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
                // No signals for timeouts, which libcurl needs when other threads are running.
                curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
                curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                                 static_cast<long>(options_.connectTimeout.count()));
                curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.callTimeout.count()));
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
                curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
                curl_easy_setopt(curl, CURLOPT_USERAGENT, "sandock-web");
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
                curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
                // libcurl calls the progress callback only while NOPROGRESS is off.
                curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
                curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
                curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping);
                const CURLcode rc = curl_easy_perform(curl);
                // status stays 0 when no reply arrived.
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                if (rc != CURLE_OK)
                    cause = curlError[0] ? curlError : curl_easy_strerror(rc);
                else if (status < 200 || status > 299)
                    cause = "HTTP " + std::to_string(status);
                curl_slist_free_all(headers);
                curl_easy_cleanup(curl);
            }
            if (Stopping() && !cause.empty()) break;  // broken off: neither a failure nor a give-up
            if (cause.empty()) {
                p.decided = true;
                p.outcome = queue::DeliveryOutcome::Delivered;
                Log(Describe(p.end) + ": delivered to " + Printable(url) + " (HTTP " +
                    std::to_string(status) + ", attempt " + std::to_string(p.attempts) + ")");
            } else if (Clock::now() >= p.giveUpAt) {
                p.decided = true;
                p.outcome = queue::DeliveryOutcome::GivenUp;
                Log(Describe(p.end) + ": given up calling " + Printable(url) + " after " +
                    std::to_string(p.attempts) + " attempt(s); the last: " + Printable(cause));
            } else {
                // Attempt n waits backoff[min(n, size) - 1], so the last step repeats; with {1
                // min, 5 min}, attempt 1 waits 1 min and every later one 5 min.
                const size_t step = std::min(static_cast<size_t>(p.attempts), options_.backoff.size()) - 1;
                // Clamping to giveUpAt makes the last retry fall on the deadline, where a failure
                // is given up.
                p.nextCall = std::min(Clock::now() + options_.backoff[step], p.giveUpAt);
                p.lastCause = cause;
            }
        }
        if (p.decided) {
            // Noted before it is forgotten; a note that fails is made again after the next poll (a restart
            // before that calls once more: at least once).
            std::string error;
            if (!view_) {
                ++it;
                continue;
            }
            if (!view_->NoteDelivery(p.end, p.outcome, &error)) {
                Log(Describe(p.end) + ": the queue did not note the call (noted later): " + Printable(error));
                view_.reset();
                ++it;
                continue;
            }
            // erase returns the following element, so the walk goes on without skipping.
            it = pending_.erase(it);
            continue;
        }
        ++it;
    }
}

}  // namespace sandock::web
