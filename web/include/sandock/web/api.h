// The API's logic without the HTTP server: a request in (method, path, query, headers, body pieces),
// a response out. Authentication, scopes, rate limits, uploads and the JSON of every route live here;
// server.cpp only carries bytes between libmicrohttpd and this.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/queue/sample_queue.h"
#include "sandock/queue/sample_view.h"
#include "sandock/queue/token_store.h"
#include "sandock/web/routes.h"

namespace sandock::report {
struct Run;
struct Sample;
}  // namespace sandock::report

namespace sandock::web {

struct ApiConfig {
    std::string queueText;
    std::string resultsDir;   // with a final "/"
    std::string sampleDir;    // where uploads are kept for the workers (with a final "/")
    int64_t uploadLimit = 0;  // bytes; the sample queue's own limit at most
    int ratePerMinute = 600;  // requests per token and minute
    std::string pluginDir;    // the report's plug-ins (with a final "/"), "" : none
    std::function<void(const std::string&)> log;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int fd = -1;  // a file to send instead of body (the server closes it)
    int64_t fileSize = 0;
};

// An error answer: {"error": {"code": code, "message": message}}.
Response ErrorResponse(int status, std::string_view code, std::string_view message);

// The request as far as the API needs it.
struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::function<std::string(const std::string& name)> header;  // "" when absent
    int64_t contentLength = -1;                                  // -1: not given
};

// A request whose body the API takes in pieces.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // A piece of a multipart field (first: the field's first piece). False: stop reading (the answer is
    // decided; Finish gives it).
    virtual bool Field(const std::string& name, const std::string& fileName, std::string_view data,
                       bool first) = 0;
    // A piece of a body that is not multipart.
    virtual bool Raw(std::string_view data) = 0;
    virtual Response Finish() = 0;
};

// What the first look at a request gives: an answer now, or a sink for its body.
struct Start {
    std::unique_ptr<BodySink> body;  // null: response is the answer
    Response response;
    bool multipart = false;
};

// Requests per token within a minute, refilled continuously.
class RateLimiter {
  public:
    explicit RateLimiter(int perMinute) : perMinute_(perMinute) {}
    struct Verdict {
        bool allowed = true;
        int limit = 0;
        int remaining = 0;
        int retryAfterSeconds = 0;
    };
    Verdict Take(const std::string& key, std::chrono::steady_clock::time_point now);
    Verdict Peek(const std::string& key, std::chrono::steady_clock::time_point now);

  private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };
    Verdict Update(const std::string& key, std::chrono::steady_clock::time_point now, bool take);
    int perMinute_;
    std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;
};

class Api {
  public:
    explicit Api(ApiConfig config);
    ~Api();
    Start Begin(const Request& request);
    // One line to the program's log (texts from clients and rows masked by the caller).
    void Log(const std::string& line) const {
        if (config_.log) config_.log(line);
    }

    // One database connection set per request at a time, opened when first needed.
    struct Tables {
        std::unique_ptr<queue::SampleQueue> queue;
        std::unique_ptr<queue::TokenStore> tokens;
        std::unique_ptr<queue::SampleView> view;
    };
    class Lease;

  private:
    friend class Lease;
    Response Dispatch(const Request& request, const Match& match, const queue::TokenRecord& token,
                      Start* start);
    Response SampleState(const std::string& md5);
    Response AnalysesPage(const Request& request);
    Response Analysis(const std::string& md5, const std::string& type);
    // The analysis as a MISP event (misp) or a STIX 2.1 bundle, as sandock-report writes them.
    Response Export(const std::string& md5, const std::string& type, bool misp);
    std::optional<Response> CollectAnalysis(const std::string& md5, const std::string& type, report::Run* run,
                                            const report::Sample** sample);
    Response ResultFile(const std::string& md5, const std::string& type, const std::string& name,
                        const queue::TokenRecord& token, bool archive);
    std::unique_ptr<Tables> Acquire(std::string* error);
    void Release(std::unique_ptr<Tables> tables);

    ApiConfig config_;
    RateLimiter limiter_;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Tables>> pool_;
    friend class UploadSink;
    friend class UrlSink;
};

// A file name from a client made safe to keep: its last path component, characters other than
// A-Z a-z 0-9 . _ - replaced by "_", no leading dot, at most 128 bytes; "sample" when nothing is left.
std::string SafeFileName(std::string_view name);

}  // namespace sandock::web
