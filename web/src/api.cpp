/*
 * Turns one HTTP request into one response without touching the socket. Begin matches the route,
 * checks the bearer token by its SHA-256 in the token store, checks its scopes and takes one unit
 * from the token's rate bucket. Dispatch then either answers at once or hands back a BodySink
 * (UploadSink for multipart, UrlSink for JSON); the server feeds the body to that sink and takes
 * the answer from Finish. Database connections come as Tables sets kept in a pool and leased per
 * request through Lease. Result routes locate run folders under resultsDir and read them through
 * the report library; a single file is answered as an open descriptor for the server to send.
 */
#include "sandock/web/api.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "export.h"
#include "report.h"
#include "sandock/digest.h"
#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/postproc/result_folders.h"
#include "sandock/queue/schema.h"
#include "sandock/text.h"

namespace sandock::web {

using Json = nlohmann::ordered_json;

namespace {

// A JSON answer; bytes that are not UTF-8 (texts of rows and of the guest may hold any) become U+FFFD.
Response JsonResponse(int status, const Json& body) {
    // Pretty-printed with two-space indent and without ASCII escaping, so non-ASCII text stays as
    // UTF-8, with a final newline.
    Response r;
    r.status = status;
    r.body = body.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

// Only spaces and tabs are removed, from both ends; text made only of them gives "".
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? "" : text.substr(start);
}

// Accepts at most 19 characters of base-10 digits with an optional sign; strtoll also skips
// leading whitespace. Trailing characters fail the *end check, and overflow fails through errno
// (ERANGE).
bool ParseInt(const std::string& text, int64_t* value) {
    if (text.empty() || text.size() > 19) return false;
    char* end = nullptr;
    // strtoll sets errno only on failure, so a leftover value from an earlier call must be cleared
    // first.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

std::string SampleLink(const std::string& md5) {
    return "/api/v1/samples/" + md5;
}

// Streams digests of what passes.
class Digest {
  public:
    // ok_ turns false if the context cannot be allocated or initialised, and then stays false
    // through every Update. Hex then gives "" instead of a digest.
    explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_, md, nullptr) == 1;
    }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void Update(std::string_view data) { ok_ = ok_ && EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1; }
    // Finalises the context, so it gives the digest of everything passed to Update up to now.
    std::string Hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned size = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &size) != 1) return "";
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        // Each byte becomes two lower-case digits, high nibble first; the byte 0x3f gives "3f".
        for (unsigned i = 0; i < size; ++i) hex += {kHex[out[i] >> 4], kHex[out[i] & 15]};
        return hex;
    }

  private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

}  // namespace

Response ErrorResponse(int status, std::string_view code, std::string_view message) {
    return JsonResponse(status, {{"error", {{"code", code}, {"message", message}}}});
}

// Example: "C:\x\..my file.exe" keeps "..my file.exe" after the last slash or backslash, becomes
// "..my_file.exe", then "my_file.exe". Each byte outside the plain set, including each byte of a
// multi-byte character, becomes one "_".
std::string SafeFileName(std::string_view name) {
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string safe;
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        safe += plain ? c : '_';
    }
    while (!safe.empty() && safe.front() == '.') safe.erase(0, 1);
    // The cut drops the front, so the end of the name and its extension survive.
    if (safe.size() > 128) safe.erase(0, safe.size() - 128);
    return safe.empty() ? "sample" : safe;
}

// --- rate limit ------------------------------------------------------------------------------------

RateLimiter::Verdict RateLimiter::Update(const std::string& key, std::chrono::steady_clock::time_point now,
                                         bool take) {
    // A key's first bucket starts full. The bucket refills at perMinute/60 per second for the time
    // since it was last touched and never holds more than perMinute. The refill and the take
    // happen under one lock, so concurrent requests of one token cannot both spend the last unit.
    std::lock_guard lock(mutex_);
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(perMinute_), now});
    Bucket& b = it->second;
    const double perSecond = perMinute_ / 60.0;
    b.tokens = std::min<double>(perMinute_,
                                b.tokens + std::chrono::duration<double>(now - b.at).count() * perSecond);
    b.at = now;
    Verdict v;
    v.limit = perMinute_;
    if (take) {
        if (b.tokens >= 1.0) {
            b.tokens -= 1.0;
        } else {
            v.allowed = false;
            // Seconds until one whole unit is back, at least 1. With 6 a minute (0.1 a second) and
            // 0.5 left, ceil(0.5 / 0.1) gives 5.
            v.retryAfterSeconds = std::max(1, static_cast<int>(std::ceil((1.0 - b.tokens) / perSecond)));
        }
    }
    // Counted after the take, so a request that spends the last unit reports 0 remaining.
    v.remaining = static_cast<int>(std::floor(b.tokens));
    return v;
}

RateLimiter::Verdict RateLimiter::Take(const std::string& key, std::chrono::steady_clock::time_point now) {
    return Update(key, now, true);
}

// Refills and reports like Take but spends nothing; a key not seen yet still gets its full bucket.
RateLimiter::Verdict RateLimiter::Peek(const std::string& key, std::chrono::steady_clock::time_point now) {
    return Update(key, now, false);
}

// --- the database connections -------------------------------------------------------------------------

Api::Api(ApiConfig config) : config_(std::move(config)), limiter_(config_.ratePerMinute) {}
Api::~Api() = default;

// Reuses the most recently returned set, under the lock. Otherwise it opens a new one outside the
// lock, so a slow connection does not hold up other requests. If any of the three opens fails,
// *error holds the cause and the parts already opened are freed with tables.
std::unique_ptr<Api::Tables> Api::Acquire(std::string* error) {
    {
        std::lock_guard lock(poolMutex_);
        if (!pool_.empty()) {
            auto tables = std::move(pool_.back());
            pool_.pop_back();
            return tables;
        }
    }
    auto tables = std::make_unique<Tables>();
    queue::QueueOptions options;
    options.owner = "sandock-web";
    tables->queue = queue::OpenSampleQueue(config_.queueText, options, error);
    if (!tables->queue) return nullptr;
    tables->tokens = queue::OpenTokenStore(config_.queueText, error);
    if (!tables->tokens) return nullptr;
    tables->view = queue::OpenSampleView(config_.queueText, error);
    if (!tables->view) return nullptr;
    return tables;
}

void Api::Release(std::unique_ptr<Tables> tables) {
    std::lock_guard lock(poolMutex_);
    pool_.push_back(std::move(tables));
}

// Tables for one request, given back at its end.
class Api::Lease {
  public:
    // Acquire runs at construction; a false Lease means it failed and error() tells why.
    explicit Lease(Api& api) : api_(api) { tables_ = api.Acquire(&error_); }
    ~Lease() {
        // Tables are pooled again only after a request that had no failed statement.
        if (tables_ && !failed_) api_.Release(std::move(tables_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Tables* operator->() { return tables_.get(); }
    explicit operator bool() const { return tables_ != nullptr; }
    // A statement failed: the connection is not given back (a fresh one is opened next time).
    Response Unavailable(const std::string& what, const std::string& cause) {
        failed_ = true;
        // The cause goes through Printable before it reaches the log.
        if (api_.config_.log) api_.config_.log(what + ": " + Printable(cause));
        return ErrorResponse(503, "unavailable", "the queue cannot be used now");
    }
    const std::string& error() const { return error_; }

  private:
    Api& api_;
    std::unique_ptr<Tables> tables_;
    std::string error_;
    bool failed_ = false;
};

// --- uploads ----------------------------------------------------------------------------------------

// A sample file arriving in pieces: written to a private temporary file in the sample folder and hashed
// on the way; kept under its MD5 only when it is whole, not empty and within the limit.
class UploadSink : public BodySink {
  public:
    // Owns the temporary upload until Finish renames it. The destructor's Discard removes it on
    // every other path, including a client that disconnects mid-body.
    UploadSink(Api& api, queue::TokenRecord token) : api_(api), token_(std::move(token)) {}
    ~UploadSink() override { Discard(); }

    bool Field(const std::string& name, const std::string& fileName, std::string_view data,
               bool first) override {
        // The priority text may arrive in several pieces, so it is gathered here and parsed only
        // in Finish; more than 32 bytes is refused at once.
        if (name == "priority") {
            priority_ += data;
            if (priority_.size() > 32)
                return Refuse(400, "bad_request", "the priority is not a whole number");
            return true;
        }
        if (name != "file") return true;  // other fields are not ours
        if (first) {
            // The post-increment counts this field, so only a second "file" field is refused.
            if (files_++ > 0) return Refuse(400, "bad_request", "one file per request");
            fileName_ = fileName;
            char path[4096];
            std::snprintf(path, sizeof path, "%supload-XXXXXX", api_.config_.sampleDir.c_str());
            // mkostemp fills in XXXXXX with a unique name and creates the file exclusively;
            // O_CLOEXEC keeps the descriptor out of child processes.
            fd_ = ::mkostemp(path, O_CLOEXEC);
            if (fd_ < 0) {
                if (api_.config_.log)
                    api_.config_.log("cannot make an upload file in " + api_.config_.sampleDir + ": " +
                                     std::strerror(errno));
                return Refuse(500, "internal", "the upload cannot be stored");
            }
            tempPath_ = path;
        }
        // The size is checked before the bytes are hashed or written. With a limit of 100, pieces
        // of 60 and 60 give 120, and the second piece ends the upload with 413 and removes the
        // temporary file.
        size_ += static_cast<int64_t>(data.size());
        if (size_ > api_.config_.uploadLimit)
            return Refuse(413, "too_large",
                          "the sample is larger than " + std::to_string(api_.config_.uploadLimit) + " bytes");
        md5_.Update(data);
        sha256_.Update(data);
        if (!WriteAll(fd_, data)) {
            if (api_.config_.log) api_.config_.log("cannot write " + tempPath_ + ": " + std::strerror(errno));
            return Refuse(500, "internal", "the upload cannot be stored");
        }
        return true;
    }

    bool Raw(std::string_view) override {
        return Refuse(415, "unsupported_media_type", "multipart/form-data expected");
    }

    // The checks run in order: an earlier refusal, a missing file field, an empty file, a bad
    // priority. The file is then synced and closed before it is renamed, so the name in the sample
    // folder only ever appears with the whole content written.
    Response Finish() override {
        if (refusal_) {
            Discard();
            return *refusal_;
        }
        // No file field means no temporary file was made, so nothing needs discarding.
        if (files_ == 0) return ErrorResponse(400, "bad_request", "no field \"file\"");
        if (size_ == 0) {
            Discard();
            return ErrorResponse(400, "bad_request", "the sample is empty");
        }
        int64_t priority = 0;
        // Surrounding blanks are allowed: " 5 " gives 5, while "5x" is refused.
        if (!priority_.empty() && !ParseInt(Trimmed(priority_), &priority)) {
            Discard();
            return ErrorResponse(400, "bad_request", "the priority is not a whole number");
        }
        const std::string md5 = md5_.Hex(), sha256 = sha256_.Hex();
        if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
            // The descriptor was already passed to close, so Discard must not close it again; it
            // still unlinks the temporary path.
            fd_ = -1;
            Discard();
            return ErrorResponse(500, "internal", "the upload cannot be stored");
        }
        fd_ = -1;
        const std::string safe = SafeFileName(fileName_);
        const std::string extension = Extension(safe);
        // Named after the MD5 of the content, so a second upload of the same bytes replaces the
        // file with identical bytes.
        const std::string kept = api_.config_.sampleDir + exchange::SampleFileName(md5, extension);
        // Content-addressed: a file of that name holds these bytes already.
        if (::rename(tempPath_.c_str(), kept.c_str()) != 0) {
            Discard();
            if (api_.config_.log)
                api_.config_.log("cannot keep the upload as " + kept + ": " + std::strerror(errno));
            return ErrorResponse(500, "internal", "the upload cannot be stored");
        }
        // The temporary name no longer exists, and clearing it keeps the destructor's Discard from
        // unlinking that path.
        tempPath_.clear();
        Response r = Enqueue(api_, token_, md5, sha256, kept, extension, priority);
        // Only a successful answer is rebuilt to add the cleaned "name". The old headers, Location
        // among them, are copied back over the new Response.
        if (r.status < 300) {
            Json body = Json::parse(r.body);
            body["name"] = safe;
            const int status = r.status;
            auto headers = r.headers;
            r = JsonResponse(status, body);
            r.headers = headers;
        }
        return r;
    }

    // Puts a kept sample into the queue and notes its token; the answer of both submit routes.
    static Response Enqueue(Api& api, const queue::TokenRecord& token, const std::string& md5,
                            const std::string& sha256, const std::string& path, const std::string& extension,
                            int64_t priority) {
        // Shared by both submit routes, so a file upload and an address follow the same enqueue
        // and note rules.
        Api::Lease tables(api);
        if (!tables) return tables.Unavailable("the queue cannot be opened", tables.error());
        queue::QueueItem item;
        item.id = {md5, ""};
        item.path = path;
        item.extension = extension;
        item.priority = priority;
        std::vector<queue::EnqueueResult> results;
        std::string error;
        if (!tables->queue->Enqueue({item}, &results, &error))
            return tables.Unavailable("the queue could not take " + md5, error);
        // The queue's own refusal, such as its size limit, reaches the client as 400 with the
        // queue's reason.
        if (results[0].outcome == queue::EnqueueOutcome::Rejected)
            return ErrorResponse(400, "rejected", results[0].why);
        // The submission is noted even when the sample was already known, so every token that
        // submits a sample gets it recorded.
        if (!tables->tokens->NoteSubmission(md5, token.name, &error))
            return tables.Unavailable("the submission of " + md5 + " cannot be noted", error);
        // Queued means a new row (201 "queued"); any other accepted outcome answers 200 "known".
        const bool fresh = results[0].outcome == queue::EnqueueOutcome::Queued;
        Response r = JsonResponse(fresh ? 201 : 200,
                                  {{"md5", md5}, {"sha256", sha256}, {"state", fresh ? "queued" : "known"}});
        r.headers.emplace_back("Location", SampleLink(md5));
        return r;
    }

  private:
    // Only the first refusal is kept, so a later error cannot replace the answer already decided.
    // Returning false tells the server to stop reading.
    bool Refuse(int status, std::string_view code, const std::string& message) {
        if (!refusal_) refusal_ = ErrorResponse(status, code, message);
        Discard();
        return false;
    }
    // Safe to call repeatedly: both the descriptor and the path are reset after use.
    void Discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!tempPath_.empty()) (void)::unlink(tempPath_.c_str());
        tempPath_.clear();
    }

    Api& api_;
    queue::TokenRecord token_;
    int files_ = 0;
    int fd_ = -1;
    std::string tempPath_, fileName_, priority_;
    int64_t size_ = 0;
    Digest md5_{EVP_md5()}, sha256_{EVP_sha256()};
    std::optional<Response> refusal_;
};

// {"url": ...}: kept as a one-line ".url" sample, which the web-address sample type opens.
class UrlSink : public BodySink {
  public:
    static constexpr size_t kLimit = 8192;
    UrlSink(Api& api, queue::TokenRecord token) : api_(api), token_(std::move(token)) {}
    // Any multipart field means the wrong body type. tooLarge_ is cleared so that Finish answers
    // 415 rather than 413.
    bool Field(const std::string&, const std::string&, std::string_view, bool) override {
        tooLarge_ = false;
        wrongType_ = true;
        return false;
    }
    // The body is gathered whole up to 8192 bytes; the first piece past that ends reading.
    bool Raw(std::string_view data) override {
        body_ += data;
        if (body_.size() > kLimit) tooLarge_ = true;
        return !tooLarge_;
    }
    Response Finish() override {
        if (wrongType_) return ErrorResponse(415, "unsupported_media_type", "application/json expected");
        if (tooLarge_) return ErrorResponse(413, "too_large", "the body is larger than 8192 bytes");
        // Parsing with exceptions off (the third argument) marks broken JSON as discarded instead
        // of throwing.
        Json doc = Json::parse(body_, nullptr, false);
        if (doc.is_discarded() || !doc.is_object() || !doc.contains("url") || !doc["url"].is_string())
            return ErrorResponse(400, "bad_request", "a JSON object with \"url\" expected");
        const std::string url = doc["url"].get<std::string>();
        // The address must be at most 2048 bytes, pass report::IsSafeUrl, be unchanged by
        // Printable (no control bytes) and contain no space.
        if (url.size() > 2048 || !report::IsSafeUrl(url) || Printable(url) != url ||
            url.find(' ') != std::string::npos)
            return ErrorResponse(400, "bad_request", "an http, https or ftp address without spaces expected");
        int64_t priority = 0;
        if (doc.contains("priority")) {
            // Only a JSON integer is taken, so 5 is accepted while 5.0 or "5" is refused.
            if (!doc["priority"].is_number_integer())
                return ErrorResponse(400, "bad_request", "the priority is not a whole number");
            priority = doc["priority"].get<int64_t>();
        }
        // The digest covers the address plus the newline, so the same address always maps to the
        // same md5 and the same file.
        const std::string content = url + "\n";
        const std::string md5 = Md5OfBytes(content);
        const std::string kept = api_.config_.sampleDir + exchange::SampleFileName(md5, "url");
        if (const IoStatus written = WriteFileAtomic(kept, content); !written) {
            if (api_.config_.log) api_.config_.log("cannot write " + kept + ": " + written.cause());
            return ErrorResponse(500, "internal", "the address cannot be stored");
        }
        return UploadSink::Enqueue(api_, token_, md5, queue::Sha256Hex(content), kept, "url", priority);
    }

  private:
    Api& api_;
    queue::TokenRecord token_;
    std::string body_;
    bool tooLarge_ = false, wrongType_ = false;
};

// --- routing ----------------------------------------------------------------------------------------

Start Api::Begin(const Request& request) {
    Start start;
    // The flow is: route, then token, then scope, then rate limit, then Dispatch. A request
    // refused before the rate check spends nothing from the bucket.
    const Match match = MatchRoute(request.method, request.path);
    if (!match.route) {
        if (match.pathKnown) {
            start.response =
                ErrorResponse(405, "method_not_allowed", "this path does not take " + request.method);
            std::string allow;
            // Lists every method whose route matches this path, joined as "GET, POST" when two
            // routes share it.
            for (const Route& r : Routes())
                if (MatchRoute(r.method, request.path).route == &r)
                    allow += (allow.empty() ? "" : ", ") + std::string(r.method);
            start.response.headers.emplace_back("Allow", allow);
        } else {
            start.response = ErrorResponse(404, "not_found", "no such route");
        }
        return start;
    }
    queue::TokenRecord token;
    if (match.route->authenticated) {
        const std::string authorization = request.header("Authorization");
        // The "Bearer " prefix is matched case-sensitively; a header of just "Bearer " carries no
        // token.
        if (!authorization.starts_with("Bearer ") || authorization.size() <= 7) {
            start.response = ErrorResponse(401, "unauthorized", "an Authorization: Bearer token is needed");
            start.response.headers.emplace_back("WWW-Authenticate", "Bearer");
            return start;
        }
        Lease tables(*this);
        if (!tables) {
            start.response = tables.Unavailable("the queue cannot be opened", tables.error());
            return start;
        }
        queue::TokenState state;
        std::string error;
        // The token text is trimmed and looked up only by its SHA-256 digest. A false return is a
        // database failure, while an unknown token comes back as a state.
        if (!tables->tokens->Check(queue::Sha256Hex(Trimmed(authorization.substr(7))), &state, &token,
                                   &error)) {
            start.response = tables.Unavailable("a token cannot be checked", error);
            return start;
        }
        if (state != queue::TokenState::Valid) {
            start.response = ErrorResponse(401, "unauthorized",
                                           state == queue::TokenState::Revoked   ? "the token was revoked"
                                           : state == queue::TokenState::Expired ? "the token has expired"
                                                                                 : "unknown token");
            start.response.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
            return start;
        }
        // Having any one of the route's scope bits is enough; a route with 0 takes every valid
        // token.
        if (match.route->scopes != 0 && (token.scopes & match.route->scopes) == 0) {
            start.response = ErrorResponse(
                403, "forbidden", "the token lacks the scope " + queue::ScopesText(match.route->scopes));
            return start;
        }
        // The bucket is keyed by the token's name.
        const RateLimiter::Verdict verdict = limiter_.Take(token.name, std::chrono::steady_clock::now());
        if (!verdict.allowed) {
            start.response = ErrorResponse(
                429, "rate_limited", "more than " + std::to_string(verdict.limit) + " requests a minute");
            start.response.headers.emplace_back("Retry-After", std::to_string(verdict.retryAfterSeconds));
        }
        auto limitHeaders = [&verdict](Response* r) {
            r->headers.emplace_back("X-RateLimit-Limit", std::to_string(verdict.limit));
            r->headers.emplace_back("X-RateLimit-Remaining", std::to_string(verdict.remaining));
        };
        // Both the 429 answer and a dispatched answer carry the limit headers; the unauthenticated
        // health route gets none.
        if (!verdict.allowed) {
            limitHeaders(&start.response);
            return start;
        }
        start.response = Dispatch(request, match, token, &start);
        limitHeaders(&start.response);
        return start;
    }
    // Reached only by routes that need no token; Dispatch gets an empty token record.
    start.response = Dispatch(request, match, token, &start);
    return start;
}

Response Api::Dispatch(const Request& request, const Match& match, const queue::TokenRecord& token,
                       Start* start) {
    const std::string contentType = request.header("Content-Type");
    // match.params.at throws std::out_of_range for a name that the route's pattern does not
    // define.
    const auto param = [&match](const char* name) { return match.params.at(name); };
    switch (match.route->id) {
        case RouteId::Health: {
            Lease tables(*this);
            int64_t now = 0;
            std::string error;
            if (!tables) return tables.Unavailable("the queue cannot be opened", tables.error());
            // A query round trip shows the database answers before "ok" is given.
            if (!tables->view->NowMs(&now, &error))
                return tables.Unavailable("the queue does not answer", error);
            return JsonResponse(200, {{"status", "ok"}, {"queue", tables->queue->Describe()}});
        }
        case RouteId::Me: {
            // Peek only reports; this request's unit was already spent by Take in Begin.
            const RateLimiter::Verdict v = limiter_.Peek(token.name, std::chrono::steady_clock::now());
            return JsonResponse(200,
                                {{"name", token.name},
                                 {"scopes", queue::ScopesText(token.scopes)},
                                 {"created_ms", token.createdMs},
                                 {"expires_ms", token.expiresMs == 0 ? Json(nullptr) : Json(token.expiresMs)},
                                 {"webhook", !token.webhookUrl.empty()},
                                 {"rate_limit", {{"per_minute", v.limit}, {"remaining", v.remaining}}}});
        }
        case RouteId::OpenApi: {
            // The document is already JSON text and is sent as it is, with the default status 200.
            Response r;
            r.body = OpenApiDocument();
            r.headers.emplace_back("Content-Type", "application/json");
            return r;
        }
        case RouteId::SubmitSample:
        case RouteId::SubmitUrl: {
            const bool multipart = match.route->body == BodyKind::Multipart;
            // Only the start of the type is compared, so parameters such as a multipart boundary
            // may follow.
            if (multipart ? !contentType.starts_with("multipart/form-data")
                          : !contentType.starts_with("application/json"))
                return ErrorResponse(
                    415, "unsupported_media_type",
                    multipart ? "multipart/form-data expected" : "application/json expected");
            // A body announced larger than the limit is refused before it is read (the multipart frame
            // may add a little).
            const int64_t limit =
                multipart ? config_.uploadLimit + 65536 : static_cast<int64_t>(UrlSink::kLimit);
            if (request.contentLength > limit)
                return ErrorResponse(413, "too_large",
                                     "the body is larger than " + std::to_string(limit) + " bytes");
            start->multipart = multipart;
            if (multipart)
                start->body = std::make_unique<UploadSink>(*this, token);
            else
                start->body = std::make_unique<UrlSink>(*this, token);
            // This empty response is not sent: with start->body set, the sink's Finish gives the
            // answer.
            return {};
        }
        case RouteId::Sample:
            return SampleState(param("md5"));
        case RouteId::Analyses:
            return AnalysesPage(request);
        case RouteId::Analysis:
            return Analysis(param("md5"), param("type"));
        case RouteId::AnalysisFile:
            return ResultFile(param("md5"), param("type"), param("name"), token, false);
        case RouteId::AnalysisArchive:
            return ResultFile(param("md5"), param("type"), "", token, true);
        case RouteId::AnalysisMisp:
        case RouteId::AnalysisStix:
            return Export(param("md5"), param("type"), match.route->id == RouteId::AnalysisMisp);
    }
    // Reached only by a RouteId value that no case handles.
    return ErrorResponse(500, "internal", "unrouted");
}

Response Api::SampleState(const std::string& md5) {
    if (!exchange::IsMd5Digest(md5))
        return ErrorResponse(400, "bad_request", "not an MD5 in lower-case hexadecimal");
    Lease tables(*this);
    if (!tables) return tables.Unavailable("the queue cannot be opened", tables.error());
    std::vector<queue::SampleRowView> rows;
    std::string error;
    if (!tables->view->Rows(md5, &rows, &error))
        return tables.Unavailable("the sample cannot be read", error);
    if (rows.empty()) return ErrorResponse(404, "not_found", "no such sample");
    Json analyses = Json::array();
    for (const queue::SampleRowView& row : rows) {
        Json a;
        // A row without a type is the stage that decides the type: there, claimed is shown as
        // "typing" and done as "typed".
        a["type"] = row.type.empty() ? Json(nullptr) : Json(row.type);
        a["state"] = row.type.empty() ? (row.state == "claimed" ? "typing"
                                         : row.state == "done"  ? "typed"
                                                                : row.state)
                                      : row.state;
        a["attempt"] = row.attempt;
        a["failures"] = row.failures;
        a["priority"] = row.priority;
        a["enqueued_ms"] = row.enqueuedMs;
        a["finished_ms"] = row.finishedMs == 0 ? Json(nullptr) : Json(row.finishedMs);
        if (row.state == "claimed") {
            const size_t colon = row.owner.find(':');
            // The host is the owner text up to its first colon, or the whole owner when it has
            // none.
            a["host"] = row.owner.substr(0, colon);
            a["lease_left_ms"] = row.leaseLeftMs;
        }
        if (row.state == "failed") a["reason"] = row.failure;
        if (!row.type.empty()) a["links"] = {{"analysis", "/api/v1/analyses/" + md5 + "/" + row.type}};
        analyses.push_back(std::move(a));
    }
    return JsonResponse(200, {{"md5", md5}, {"analyses", analyses}, {"links", {{"self", SampleLink(md5)}}}});
}

Response Api::AnalysesPage(const Request& request) {
    auto get = [&request](const char* name) {
        auto it = request.query.find(name);
        return it == request.query.end() ? std::string() : it->second;
    };
    const std::string state = get("state");
    if (!state.empty() && !queue::QueueStateFromName(state))
        return ErrorResponse(400, "bad_request", "state is one of queued, claimed, done, failed");
    int64_t since = 0, limit = 100;
    if (!get("since").empty() && !ParseInt(get("since"), &since))
        return ErrorResponse(400, "bad_request", "since is a time in ms since 1970");
    if (!get("limit").empty() && (!ParseInt(get("limit"), &limit) || limit < 1 || limit > 1000))
        return ErrorResponse(400, "bad_request", "limit is a number from 1 to 1000");
    queue::AnalysisCursor cursor;
    // A cursor is "enqueuedMs-seq", split at the first dash; "1000-42" gives 1000 and 42.
    if (const std::string c = get("cursor"); !c.empty()) {
        const size_t dash = c.find('-');
        if (dash == std::string::npos || !ParseInt(c.substr(0, dash), &cursor.enqueuedMs) ||
            !ParseInt(c.substr(dash + 1), &cursor.seq))
            return ErrorResponse(400, "bad_request", "not a cursor of this API");
    }
    Lease tables(*this);
    if (!tables) return tables.Unavailable("the queue cannot be opened", tables.error());
    std::vector<queue::AnalysisRow> rows;
    std::string error;
    if (!tables->view->Page(state, since, cursor, static_cast<int>(limit), &rows, &error))
        return tables.Unavailable("the analyses cannot be read", error);
    Json items = Json::array();
    for (const queue::AnalysisRow& row : rows) {
        Json a = {{"md5", row.md5},
                  {"type", row.type},
                  {"state", row.state},
                  {"enqueued_ms", row.enqueuedMs},
                  {"finished_ms", row.finishedMs == 0 ? Json(nullptr) : Json(row.finishedMs)},
                  {"links",
                   {{"sample", SampleLink(row.md5)},
                    {"analysis", "/api/v1/analyses/" + row.md5 + "/" + row.type}}}};
        if (row.state == "failed") a["reason"] = row.failure;
        items.push_back(std::move(a));
    }
    Json next = nullptr;
    // A next cursor is given only when the page came back full, so a full last page leads to one
    // more, empty page.
    if (static_cast<int64_t>(rows.size()) == limit)
        next = std::to_string(rows.back().enqueuedMs) + "-" + std::to_string(rows.back().seq);
    return JsonResponse(200, {{"analyses", items}, {"next_cursor", next}});
}

namespace {

// The run folder that holds an analysis's files, newest first; "" when none does.
std::string FolderOf(const std::string& resultsDir, const std::string& prefix) {
    // resultsDir is placed first and the list is walked from the end, so it is checked after every
    // run folder. The first folder holding the prefix's agent log or archive wins.
    std::vector<std::string> folders = postproc::RunFoldersBelow(resultsDir);
    folders.insert(folders.begin(), resultsDir);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (IsRegularFile(*it + exchange::AgentLogName(prefix)) ||
            IsRegularFile(*it + exchange::ArchiveName(prefix)))
            return *it;
    }
    return "";
}

}  // namespace

// The run that holds an analysis, collected through the report library; an error response when there is
// none or it cannot be read.
std::optional<Response> Api::CollectAnalysis(const std::string& md5, const std::string& type,
                                             report::Run* run, const report::Sample** sample) {
    // On success it returns nullopt and sets *sample to an entry inside run->samples, which stays
    // valid only while *run lives.
    if (!exchange::IsMd5Digest(md5) || !exchange::IsPlainTypeName(type))
        return ErrorResponse(400, "bad_request",
                             "an MD5 in lower-case hexadecimal and a sample-type name expected");
    const std::string prefix = exchange::ResultPrefix(md5, exchange::kWorkerMachine, type);
    const std::string folder = FolderOf(config_.resultsDir, prefix);
    if (folder.empty()) return ErrorResponse(404, "not_found", "no results of this analysis");
    std::string error;
    postproc::RunOptions options;
    // Failures here are logged with the cause and reported to the client only as 500.
    if (!report::CollectRun(config_.pluginDir, folder, "", run, &error, options)) {
        if (config_.log) config_.log("cannot read " + folder + ": " + Printable(error));
        return ErrorResponse(500, "internal", "the results cannot be read");
    }
    for (const report::Sample& s : run->samples) {
        if (s.prefix != prefix) continue;
        *sample = &s;
        return std::nullopt;
    }
    return ErrorResponse(404, "not_found", "no results of this analysis");
}

Response Api::Analysis(const std::string& md5, const std::string& type) {
    report::Run run;
    const report::Sample* found = nullptr;
    if (std::optional<Response> refused = CollectAnalysis(md5, type, &run, &found))
        return std::move(*refused);
    const report::Sample& sample = *found;
    const std::string prefix = sample.prefix;
    // The report library gives text; it is parsed back so that it can be embedded as an object.
    Json entry = Json::parse(report::SampleJson(run, sample), nullptr, false);
    if (entry.is_discarded()) return ErrorResponse(500, "internal", "the report entry cannot be made");
    Json links = Json::object();
    for (const report::SampleFile& f : sample.files) {
        // With prefix P, the file "P++log.txt" is linked as files/log.txt under its full name;
        // files not starting with P++ are left out.
        const std::string name = f.name.substr(std::min(f.name.size(), prefix.size() + 2));
        if (f.name.starts_with(prefix + "++"))
            links[f.name] = "/api/v1/analyses/" + md5 + "/" + type + "/files/" + name;
    }
    if (!sample.archive.empty()) links[sample.archive] = "/api/v1/analyses/" + md5 + "/" + type + "/archive";
    return JsonResponse(200, {{"report", entry}, {"file_links", links}});
}

Response Api::Export(const std::string& md5, const std::string& type, bool misp) {
    report::Run run;
    const report::Sample* sample = nullptr;
    if (std::optional<Response> refused = CollectAnalysis(md5, type, &run, &sample))
        return std::move(*refused);
    const postproc::Listing results = postproc::ListResults(run.resultsDir);
    if (!results.opened) return ErrorResponse(500, "internal", "the results cannot be read");
    std::vector<std::string> plugins;
    for (const auto& name : run.plugins) plugins.push_back(config_.pluginDir + name);
    // Warnings from building the export go to the log through Printable.
    auto warn = [this](std::string_view line) {
        if (config_.log) config_.log(Printable(line));
    };
    const report::ExportAnalysis analysis =
        report::AnalysisForExport(run, *sample, plugins, results, {}, warn);
    report::ExportOptions options;
    const std::string text =
        misp ? report::MispEventJson(analysis, options) : report::StixBundleJson(analysis, options);
    // Parsed back so JsonResponse can re-render it; text that does not parse answers 500.
    Json body = Json::parse(text, nullptr, false);
    if (body.is_discarded()) return ErrorResponse(500, "internal", "the export cannot be made");
    return JsonResponse(200, body);
}

Response Api::ResultFile(const std::string& md5, const std::string& type, const std::string& name,
                         const queue::TokenRecord& token, bool archive) {
    if (!exchange::IsMd5Digest(md5) || !exchange::IsPlainTypeName(type))
        return ErrorResponse(400, "bad_request",
                             "an MD5 in lower-case hexadecimal and a sample-type name expected");
    // Names are at most 200 bytes, must not start with a dot and may hold only printable
    // characters. The archive route has no name and skips this check.
    if (!archive && (name.size() > 200 || name.starts_with(".") || Printable(name) != name))
        return ErrorResponse(400, "bad_request", "not a result file's name");
    const std::string prefix = exchange::ResultPrefix(md5, exchange::kWorkerMachine, type);
    // The agent's copy of the sample is the live sample itself.
    if (!archive && name.starts_with(exchange::kSampleCopy) && (token.scopes & queue::kScopeAdmin) == 0)
        return ErrorResponse(403, "forbidden", "the sample itself needs the admin scope");
    const std::string folder = FolderOf(config_.resultsDir, prefix);
    if (folder.empty()) return ErrorResponse(404, "not_found", "no results of this analysis");
    const std::string fileName = archive ? exchange::ArchiveName(prefix) : exchange::ResultName(prefix, name);
    IoResult<int> fd = OpenSingleLinkFile(folder + fileName);
    // Any failure to open is answered as 404.
    if (!fd) return ErrorResponse(404, "not_found", "no such result file");
    struct stat st {};
    if (::fstat(*fd, &st) != 0) {
        ::close(*fd);
        return ErrorResponse(500, "internal", "the file cannot be read");
    }
    Response r;
    // From here on the descriptor belongs to the Response.
    r.fd = *fd;
    r.fileSize = st.st_size;
    r.headers = {{"Content-Type", "application/octet-stream"},
                 {"Content-Disposition", "attachment; filename=\"" + SafeFileName(fileName) + "\""},
                 {"X-Content-Type-Options", "nosniff"}};
    return r;
}

}  // namespace sandock::web
