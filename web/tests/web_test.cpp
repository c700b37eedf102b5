// sandock-web served on 127.0.0.1 (a free port) over an SQLite queue, asked through libcurl and raw
// sockets.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "sandock/fs.h"
#include "sandock/queue/sample_queue.h"
#include "sandock/queue/token_store.h"
#include "sandock/web/server.h"
#include "sandock/web/webhooks.h"
#include "test_support.h"

namespace sandock::web {
namespace {

using Json = nlohmann::json;

// One reply as a test sees it; json() does not throw and gives a discarded value for a body that
// is not JSON.
struct Answer {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    Json json() const { return Json::parse(body, nullptr, false); }
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Called for every header line; the status line and the blank line have no colon and are skipped.
// It lower-cases the name, trims leading spaces and the trailing CR/LF, and a repeated header
// keeps its last value.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
}

// One multipart field; an empty fileName sends it as a plain field without a filename.
struct Part {
    std::string name, fileName, data;
};

// Each test gets a new temporary folder, SQLite queue, token store, Api and Server on a
// system-chosen loopback port, rated at 600 requests a minute.
class WebServer : public ::testing::Test {
  protected:
    void SetUp() override { Serve(600); }

    // May run again after server_ and api_ are reset, reusing the same database and folders. An
    // upload limit of 1000 means 1001 bytes is already too big.
    void Serve(int ratePerMinute, ServerOptions options = {}) {
        queueText_ = "sqlite:" + dir_.path() + "queue.db";
        ASSERT_TRUE(MakeDirs(dir_.path() + "results/") && MakeDirs(dir_.path() + "samples/"));
        std::string error;
        tokens_ = queue::OpenTokenStore(queueText_, &error);
        ASSERT_TRUE(tokens_) << error;
        ApiConfig config;
        config.queueText = queueText_;
        config.resultsDir = dir_.path() + "results/";
        config.sampleDir = dir_.path() + "samples/";
        config.pluginDir = SANDOCK_PLUGIN_DIR;
        config.uploadLimit = 1000;
        config.ratePerMinute = ratePerMinute;
        config.log = [](const std::string& line) { std::fprintf(stderr, "log: %s\n", line.c_str()); };
        api_ = std::make_unique<Api>(config);
        server_ = std::make_unique<Server>();
        options.port = 0;
        ASSERT_TRUE(server_->Start(*api_, options, &error)) << error;
    }

    static bool MakeDirs(const std::string& path) {
        // An existing folder counts as success, so a second Serve passes.
        return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
    }

    // Issues a token with the given scopes and no webhook URL, returning the token text a client
    // sends.
    std::string Token(const std::string& name, unsigned scopes) {
        queue::IssuedToken issued;
        std::string error;
        EXPECT_TRUE(queue::IssueToken(*tokens_, {name, scopes, 0, ""}, &issued, &error)) << error;
        return issued.token;
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }

    // Makes one request with any method; the Bearer header is added only for a non-empty token,
    // and parts take precedence over json. Every status of 400 or more is checked here to carry an
    // error object with code and message.
    Answer Ask(const std::string& method, const std::string& path, const std::string& token,
               const std::vector<Part>& parts = {}, const std::string& json = "") {
        Answer a;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, Url(path).c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_slist* headers = nullptr;
        if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
        curl_mime* mime = nullptr;
        if (!parts.empty()) {
            mime = curl_mime_init(curl);
            for (const Part& p : parts) {
                curl_mimepart* part = curl_mime_addpart(mime);
                curl_mime_name(part, p.name.c_str());
                curl_mime_data(part, p.data.data(), p.data.size());
                if (!p.fileName.empty()) curl_mime_filename(part, p.fileName.c_str());
            }
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
        } else if (!json.empty()) {
            headers = curl_slist_append(headers, "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << method << " " << path;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
        curl_mime_free(mime);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // Every error is an error body with its status, never a 200.
        if (a.status >= 400) {
            const Json j = a.json();
            EXPECT_TRUE(j.contains("error") && j["error"].contains("code") && j["error"].contains("message"))
                << a.body;
        }
        return a;
    }

    // The listing shows whether a request left a file behind; an unreadable folder yields a marker
    // entry so the comparisons fail.
    std::vector<std::string> SampleFolder() {
        IoResult<std::vector<std::string>> names = ListDirectory(dir_.path() + "samples/");
        return names ? *names : std::vector<std::string>{"unreadable"};
    }

    // Declared first, so it is destroyed last, after the server, Api and token store that use it.
    sandock::test::TempDir dir_{"sandock-web"};
    std::string queueText_;
    std::unique_ptr<queue::TokenStore> tokens_;
    std::unique_ptr<Api> api_;
    std::unique_ptr<Server> server_;
};

// Each case fixes the status; a 401 must also carry WWW-Authenticate.
TEST_F(WebServer, EveryRouteButHealthNeedsAValidTokenWithItsScope) {
    const std::string reader = Token("reader", queue::kScopeRead);
    const std::string submitter = Token("submitter", queue::kScopeSubmit);
    const std::string revoked = Token("revoked", queue::kScopeRead);
    const std::string expired = Token("expired", queue::kScopeRead);
    queue::RevokeOutcome outcome;
    std::string error;
    ASSERT_TRUE(tokens_->Revoke("revoked", &outcome, &error)) << error;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() + "queue.db").c_str(), &db), SQLITE_OK);
    // An expiry of 1 ms after the epoch has long passed, so the token counts as expired without
    // waiting.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE api_tokens SET expires_ms = 1 WHERE name = 'expired'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    struct Case {
        const char* what;
        std::string method, path, token;
        long status;
    };
    // Any well-formed md5 serves: the 403 cases expect the scope to be refused before anything is
    // looked up.
    const std::string someMd5 = "0123456789abcdef0123456789abcdef";
    const Case cases[] = {
        {"health needs none", "GET", "/api/v1/health", "", 200},
        {"no token", "GET", "/api/v1/me", "", 401},
        {"a wrong token", "GET", "/api/v1/me", reader + "x", 401},
        {"a revoked token", "GET", "/api/v1/me", revoked, 401},
        {"an expired token", "GET", "/api/v1/me", expired, 401},
        {"any scope may ask who it is", "GET", "/api/v1/me", submitter, 200},
        {"reading needs read", "GET", "/api/v1/samples/" + someMd5, submitter, 403},
        {"submitting needs submit", "POST", "/api/v1/urls", reader, 403},
        {"the archive needs admin", "GET", "/api/v1/analyses/" + someMd5 + "/exe/archive", reader, 403},
        {"the sample copy needs admin", "GET", "/api/v1/analyses/" + someMd5 + "/exe/files/sample.exe",
         reader, 403},
    };
    for (const Case& c : cases) {
        const Answer a = Ask(c.method, c.path, c.token);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        if (c.status == 401) {
            EXPECT_TRUE(a.headers.contains("www-authenticate")) << c.what;
        }
    }
}

// Each case compares the sample folder before and after, so a refused upload must leave nothing.
// The kept name loses its path and its space: "../../etc/evil name.exe" becomes "evil_name.exe".
// The same bytes under another name answer 200 and add no file.
TEST_F(WebServer, UploadsAreKeptOnlyWhenWholeAndWithinTheLimit) {
    const std::string token = Token("submitter", queue::kScopeSubmit | queue::kScopeRead);
    struct Case {
        const char* what;
        std::vector<Part> parts;
        long status;
        std::string keptName;  // the sample folder's new file ("" : nothing new)
    };
    const std::string small = "MZ small sample";
    const Case cases[] = {
        {"empty", {{"file", "empty.exe", ""}}, 400, ""},
        {"over the limit", {{"file", "big.exe", std::string(1001, 'x')}}, 413, ""},
        {"two files", {{"file", "a.exe", "aaaa"}, {"file", "b.exe", "bbbb"}}, 400, ""},
        {"no file", {{"priority", "", "3"}}, 400, ""},
        {"a bad priority", {{"file", "c.exe", "cccc"}, {"priority", "", "high"}}, 400, ""},
        {"a path in the name", {{"file", "../../etc/evil name.exe", small}}, 201, "evil_name.exe"},
        {"the same again", {{"file", "other.exe", small}}, 200, ""},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> before = SampleFolder();
        const Answer a = Ask("POST", "/api/v1/samples", token, c.parts);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        const std::vector<std::string> after = SampleFolder();
        if (c.keptName.empty()) {
            EXPECT_EQ(after, before) << c.what << ": nothing is left behind";
            continue;
        }
        const Json j = a.json();
        EXPECT_EQ(j["name"], c.keptName) << c.what;
        EXPECT_EQ(j["state"], "queued");
        EXPECT_EQ(j["sha256"], queue::Sha256Hex(small));
        EXPECT_EQ(a.headers.at("location"), "/api/v1/samples/" + j["md5"].get<std::string>());
        EXPECT_EQ(after.size(), before.size() + 1);
        const Answer state = Ask("GET", a.headers.at("location"), token);
        EXPECT_EQ(state.status, 200) << state.body;
        EXPECT_EQ(state.json()["analyses"][0]["state"], "queued");
    }
    // A JSON body with an https URL is queued; a javascript: URL and a body without "url" are
    // refused with 400.
    const Answer url = Ask("POST", "/api/v1/urls", token, {}, R"({"url": "https://example.org/landing"})");
    EXPECT_EQ(url.status, 201) << url.body;
    EXPECT_EQ(Ask("POST", "/api/v1/urls", token, {}, R"J({"url": "javascript:alert(1)"})J").status, 400);
    EXPECT_EQ(Ask("POST", "/api/v1/urls", token, {}, R"({"address": 1})").status, 400);
}

// A percent-encoded "../" in a file name must find nothing, and POST /samples without multipart
// answers 415.
TEST_F(WebServer, UnknownIdsAndRoutesAreErrorsWithTheirStatus) {
    const std::string token = Token("admin", queue::kScopeRead | queue::kScopeSubmit | queue::kScopeAdmin);
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string method, path;
        long status;
    };
    const Case cases[] = {
        {"GET", "/api/v1/samples/" + md5, 404},
        {"GET", "/api/v1/samples/NOT-A-DIGEST", 400},
        {"GET", "/api/v1/analyses/" + md5 + "/exe", 404},
        {"GET", "/api/v1/analyses/" + md5 + "/exe/files/screen.png", 404},
        {"GET", "/api/v1/analyses/" + md5 + "/exe/archive", 404},
        {"GET", "/api/v1/analyses/" + md5 + "/exe/files/..%2F..%2Fqueue.db", 404},
        {"GET", "/api/v1/analyses?cursor=garbage", 400},
        {"GET", "/api/v1/analyses?state=lost", 400},
        {"GET", "/api/v1/nothing", 404},
        {"DELETE", "/api/v1/me", 405},
        {"POST", "/api/v1/samples", 415},  // not multipart
    };
    for (const Case& c : cases)
        EXPECT_EQ(Ask(c.method, c.path, token).status, c.status) << c.method << " " << c.path;
}

// An analysis of the synthetic example set: its report entry, and the same as MISP event and STIX bundle
// as sandock-report writes them.
TEST_F(WebServer, AnAnalysisIsServedAsItsReportEntryAndAsMispAndStix) {
    const std::string examples = SANDOCK_EXAMPLES_DIR;
    // Only example files whose names contain "++" are copied into the results folder.
    for (const std::string& name : test::SortedEntries(examples)) {
        if (name.find("++") == std::string::npos) continue;
        ASSERT_TRUE(test::WriteFile(dir_.path() + "results/" + name, test::ReadFile(examples + name)))
            << name;
    }
    const std::string token = Token("analyst", queue::kScopeRead);
    const std::string analysis = "/api/v1/analyses/bddb2536deda1d74617ffb804a8981e7/exe";
    const Answer entry = Ask("GET", analysis, token);
    ASSERT_EQ(entry.status, 200) << entry.body;
    EXPECT_FALSE(entry.json()["report"]["findings"].empty()) << entry.body;
    const Answer misp = Ask("GET", analysis + "/misp.json", token);
    ASSERT_EQ(misp.status, 200) << misp.body;
    EXPECT_NE(misp.json()["Event"]["info"].get<std::string>().find("Sandock"), std::string::npos)
        << misp.body;
    const Answer stix = Ask("GET", analysis + "/stix.json", token);
    ASSERT_EQ(stix.status, 200) << stix.body;
    EXPECT_EQ(stix.json()["type"], "bundle");
    bool hasAnalysis = false;
    const auto bundle = stix.json();
    for (const auto& object : bundle["objects"])
        hasAnalysis = hasAnalysis || object["type"] == "malware-analysis";
    EXPECT_TRUE(hasAnalysis) << stix.body;
    EXPECT_EQ(Ask("GET", "/api/v1/analyses/0123456789abcdef0123456789abcdef/exe/misp.json", token).status,
              404);
}

TEST_F(WebServer, TheRateLimitAnswers429WithRetryAfterAndMeShowsWhatIsLeft) {
    // The server goes before the Api it calls into; the database, and so the tokens issued later,
    // stay.
    server_.reset();
    api_.reset();
    Serve(3);
    const std::string token = Token("busy", queue::kScopeRead);
    const Answer me = Ask("GET", "/api/v1/me", token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.json()["rate_limit"]["per_minute"], 3);
    // The first request already used one of the three.
    EXPECT_EQ(me.json()["rate_limit"]["remaining"], 2);
    EXPECT_EQ(Ask("GET", "/api/v1/me", token).status, 200);
    EXPECT_EQ(Ask("GET", "/api/v1/me", token).status, 200);
    const Answer refused = Ask("GET", "/api/v1/me", token);
    EXPECT_EQ(refused.status, 429);
    ASSERT_TRUE(refused.headers.contains("retry-after"));
    // Retry-After is in whole seconds and at least 1.
    EXPECT_GE(std::stoi(refused.headers.at("retry-after")), 1);
    EXPECT_EQ(refused.headers.at("x-ratelimit-limit"), "3");
    // Another token has its own budget.
    EXPECT_EQ(Ask("GET", "/api/v1/me", Token("calm", queue::kScopeRead)).status, 200);
}

// Checks both ways: each documented operation, with its placeholders filled, is routed (neither
// 405 nor "no such route"), and each route in Routes() appears in the document.
TEST_F(WebServer, OpenApiListsEveryRouteAndEveryDocumentedRouteAnswers) {
    const std::string token = Token("admin", queue::kScopeRead | queue::kScopeSubmit | queue::kScopeAdmin);
    const Answer doc = Ask("GET", "/api/v1/openapi.json", token);
    ASSERT_EQ(doc.status, 200);
    const Json paths = doc.json()["paths"];
    size_t operations = 0;
    for (const auto& [path, methods] : paths.items()) {
        for (const auto& [method, op] : methods.items()) {
            ++operations;
            std::string concrete =
                std::regex_replace(path, std::regex("\\{md5\\}"), "0123456789abcdef0123456789abcdef");
            concrete = std::regex_replace(concrete, std::regex("\\{type\\}"), "exe");
            concrete = std::regex_replace(concrete, std::regex("\\{name\\}"), "screen.png");
            std::string upper = method;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const Answer a = Ask(upper, concrete, token);
            EXPECT_NE(a.status, 405) << upper << " " << path;
            if (a.status == 404) {
                EXPECT_NE(a.json()["error"]["message"], "no such route") << upper << " " << path;
            }
        }
    }
    EXPECT_EQ(operations, Routes().size());
    for (const Route& r : Routes()) {
        std::string method = r.method;
        for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(paths.contains(r.pattern) && paths[r.pattern].contains(method))
            << r.method << " " << r.pattern;
    }
}

// A receiver of webhook calls on 127.0.0.1: answers each call with the next of its statuses (the last
// repeats) and keeps what it was sent.
class HookReceiver {
  public:
    struct Call {
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        int answered = 0;
    };

    // Binds loopback port 0 and reads the chosen port back with getsockname. statuses must not be
    // empty, since Serve indexes its last element.
    explicit HookReceiver(std::vector<int> statuses) : statuses_(std::move(statuses)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            ADD_FAILURE() << "the receiver cannot listen";
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // Serve checks stopping_ after each 100 ms poll, so the join waits at most about that long
    // plus one call in progress.
    ~HookReceiver() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        thread_.join();
        ::close(listener_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

    // The calls once there are at least n answered with status (at most 60 s; then what there is).
    std::vector<Call> WaitFor(size_t n, int status) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
                       return c.answered == status;
                   })) >= n;
        });
        // Returns every call so far, not only those answered with status.
        return calls_;
    }

  private:
    // Serves one connection at a time: it reads until the headers and Content-Length bytes of body
    // have arrived, or until 10 s of silence or a close. It then answers with the next status,
    // closes, and records the call under the lock for WaitFor.
    void Serve() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
            }
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Call call;
            std::string in;
            char buf[4096];
            size_t headerEnd = std::string::npos;
            size_t length = 0;
            for (;;) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 10000) != 1) break;
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                if (headerEnd == std::string::npos &&
                    (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
                    std::string name;
                    // Starts after the request line; header lines without a colon are skipped.
                    for (size_t at = in.find("\r\n") + 2; at < headerEnd;) {
                        const size_t end = in.find("\r\n", at);
                        const std::string line = in.substr(at, end - at);
                        at = end + 2;
                        const size_t colon = line.find(':');
                        if (colon == std::string::npos) continue;
                        name = line.substr(0, colon);
                        for (char& c : name)
                            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                        call.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
                    }
                    length = call.headers.contains("content-length")
                                 ? std::stoul(call.headers["content-length"])
                                 : 0;
                }
                // Done once the headers, the 4-byte blank line and length body bytes are all in.
                if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + length) break;
            }
            if (headerEnd != std::string::npos) call.body = in.substr(headerEnd + 4);
            std::lock_guard<std::mutex> lock(mutex_);
            // With {503, 200}, the first call gets 503 and every later one 200.
            call.answered = statuses_[std::min(calls_.size(), statuses_.size() - 1)];
            const std::string answer = "HTTP/1.1 " + std::to_string(call.answered) +
                                       " Answer\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
            calls_.push_back(std::move(call));
            changed_.notify_all();
        }
    }

    std::vector<int> statuses_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool stopping_ = false;
    std::thread thread_;
};

// The signature as a receiver checks it, with openssl in a shell (docs/web.md).
std::string OpensslSignature(const std::string& dir, const std::string& secret, const std::string& body) {
    const std::string file = dir + "body.json";
    if (!WriteFileReplacing(file, body)) return "unwritable";
    FILE* out = ::popen(("openssl dgst -sha256 -hmac '" + secret + "' -r '" + file + "'").c_str(), "r");
    if (!out) return "no openssl";
    char line[256] = "";
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    ::pclose(out);
    const std::string text = read ? line : "";
    // "openssl dgst -r" prints the hex digest, a space and the file name; the part before the
    // space, prefixed with "sha256=", matches WebhookSignature's format.
    return "sha256=" + text.substr(0, text.find(' '));
}

class WebhookCalls : public WebServer {
  protected:
    struct Ended {
        std::string md5, state;
    };

    // Two analyses of samples the token submitted end: one done, one failed.
    std::vector<Ended> EndTwoAnalyses(const std::string& tokenName) {
        std::string error;
        queue::QueueOptions options;
        // The queue needs an owner to claim items; the value only has to be consistent here.
        options.owner = "host:1:profile";
        auto queue = queue::OpenSampleQueue(queueText_, options, &error);
        EXPECT_TRUE(queue) << error;
        if (!queue) return {};
        std::vector<Ended> ended;
        for (const char* state : {"done", "failed"}) {
            queue::QueueItem item;
            // 31 zeros plus "1" or "2" make two distinct 32-character md5 values.
            item.id = {std::string(31, '0') + std::to_string(ended.size() + 1), "exe"};
            item.path = dir_.path() + "samples/s.exe";
            item.extension = "exe";
            std::vector<queue::EnqueueResult> results;
            EXPECT_TRUE(queue->Enqueue({item}, &results, &error)) << error;
            // Ties the submission to the token, so its end is posted to that token's webhook.
            EXPECT_TRUE(tokens_->NoteSubmission(item.id.md5, tokenName, &error)) << error;
            queue::ClaimResult claim;
            EXPECT_EQ(queue->Claim({"exe"}, &claim, &error), queue::QueueStatus::Ok) << error;
            if (!claim.lease) return {};
            bool final = false;
            EXPECT_EQ(std::string(state) == "done"
                          ? queue->Complete(*claim.lease, {}, &error)
                          : queue->Fail(*claim.lease, "the guest \x1b[2Jfroze", false, &final, &error),
                      queue::QueueStatus::Ok)
                << error;
            ended.push_back({item.id.md5, state});
        }
        return ended;
    }

    // A 50 ms poll and a single 50 ms backoff step keep retries within the test's time; lines are
    // stored under logMutex_ because the delivery thread writes them.
    WebhookOptions Options() {
        WebhookOptions options;
        options.queueText = queueText_;
        options.pollInterval = std::chrono::milliseconds(50);
        options.backoff = {std::chrono::milliseconds(50)};
        options.log = [this](const std::string& line) {
            std::fprintf(stderr, "log: %s\n", line.c_str());
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        };
        return options;
    }

    size_t LogLines(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex_);
        return static_cast<size_t>(std::count_if(
            log_.begin(), log_.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
    }

    // Ends that no call was noted for yet.
    size_t Unnoted() {
        std::string error;
        // A separate view opened at call time, so it shows what the delivery thread has noted so
        // far.
        auto view = queue::OpenSampleView(queueText_, &error);
        std::vector<queue::FinishedSubmission> ends;
        EXPECT_TRUE(view && view->Finished(0, &ends, &error)) << error;
        return ends.size();
    }

    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// Two ends and a receiver answering 503 then 200: one end is refused once and retried, giving
// three calls in all. Every signature is checked against openssl. After Stop there must be two
// delivered log lines, no raw escape byte in the log, and no unnoted end.
TEST_F(WebhookCalls, EachEndIsPostedSignedRetriedAfterAFailureAndNotedOnce) {
    HookReceiver receiver({503, 200});
    queue::IssuedToken issued;
    std::string error;
    ASSERT_TRUE(
        queue::IssueToken(*tokens_, {"gateway", queue::kScopeSubmit, 0, receiver.Url()}, &issued, &error))
        << error;
    const std::vector<Ended> ended = EndTwoAnalyses("gateway");
    ASSERT_EQ(ended.size(), 2u);
    {
        WebhookDelivery delivery(Options());
        delivery.Start();
        const std::vector<HookReceiver::Call> calls = receiver.WaitFor(2, 200);
        ASSERT_EQ(calls.size(), 3u) << "the first call was refused and made again";
        EXPECT_EQ(calls[0].answered, 503);
        std::map<std::string, Json> bodies;  // by md5, of the calls answered 200
        for (const HookReceiver::Call& call : calls) {
            EXPECT_EQ(call.headers.at("content-type"), "application/json");
            EXPECT_EQ(call.headers.at("x-sandock-signature"),
                      OpensslSignature(dir_.path(), issued.webhookSecret, call.body))
                << call.body;
            const Json body = Json::parse(call.body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << call.body;
            if (call.answered == 200) bodies[body["md5"]] = body;
        }
        ASSERT_EQ(bodies.size(), 2u);
        for (const Ended& e : ended) {
            const Json& body = bodies[e.md5];
            EXPECT_EQ(body["state"], e.state);
            EXPECT_EQ(body["event"], "analysis." + e.state);
            EXPECT_EQ(body["sample_type"], "exe");
            EXPECT_EQ(body["token"], "gateway");
            EXPECT_EQ(body["links"]["analysis"], "/api/v1/analyses/" + e.md5 + "/exe");
        }
        EXPECT_EQ(bodies[ended[1].md5]["failure"], "the guest \x1b[2Jfroze") << "JSON escapes it";
        delivery.Stop();
    }
    EXPECT_EQ(LogLines("delivered to"), 2u);
    EXPECT_EQ(LogLines("\x1b"), 0u) << "log lines are printable";
    EXPECT_EQ(Unnoted(), 0u) << "a restarted server calls nobody again";
}

TEST_F(WebhookCalls, CallsAreGivenUpOnceTheirTimeIsOverAndTheGiveUpIsNoted) {
    HookReceiver receiver({500});
    queue::IssuedToken issued;
    std::string error;
    ASSERT_TRUE(
        queue::IssueToken(*tokens_, {"ticketing", queue::kScopeSubmit, 0, receiver.Url()}, &issued, &error))
        << error;
    ASSERT_EQ(EndTwoAnalyses("ticketing").size(), 2u);
    WebhookOptions options = Options();
    // giveUpAfter 0 makes Poll set giveUpAt to now, so the first failed call of each end is given
    // up.
    options.giveUpAfter = std::chrono::milliseconds(0);  // over already: one call each
    WebhookDelivery delivery(options);
    delivery.Start();
    EXPECT_EQ(receiver.WaitFor(2, 500).size(), 2u);
    // Until both give-ups are logged and noted (60 s at most).
    for (int i = 0; i < 600 && (LogLines("given up") < 2 || Unnoted() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    delivery.Stop();
    EXPECT_EQ(LogLines("given up"), 2u);
    EXPECT_EQ(Unnoted(), 0u);
    // Still two calls after Stop, so nothing was retried once given up.
    EXPECT_EQ(receiver.WaitFor(2, 500).size(), 2u) << "no call after the give-up";
}

TEST(WebListen, BeyondLoopbackOnlyWithTlsOrWhenPlainHttpIsMeant) {
    struct Case {
        const char* address;
        bool tls, plain, allowed;
    };
    for (const Case& c : {Case{"127.0.0.1", false, false, true}, Case{"::1", false, false, true},
                          Case{"0.0.0.0", false, false, false}, Case{"192.0.2.7", true, false, true},
                          Case{"0.0.0.0", false, true, true}, Case{"localhost", false, false, false}})
        EXPECT_EQ(ListenRefusal(c.address, c.tls, c.plain).empty(), c.allowed) << c.address;
}

// With one serving thread and a 3 s header deadline, the client sends a header that never ends,
// one byte a second. 254 bytes at that pace would take over four minutes, so the test expects the
// watchdog to cut it after about 3 s. After the second byte, a normal request on another
// connection must still be answered.
TEST(WebServerSlowClient, ASlowClientIsCutOffWithoutHoldingTheOnlyThread) {
    sandock::test::TempDir dir("sandock-web");
    ApiConfig config;
    config.queueText = "sqlite:" + dir.path() + "queue.db";
    config.resultsDir = dir.path();
    config.sampleDir = dir.path();
    config.uploadLimit = 1000;
    Api api(config);
    Server server;
    ServerOptions options;
    options.port = 0;
    options.threads = 1;
    options.headerDeadlineMs = 3000;
    std::string error;
    ASSERT_TRUE(server.Start(api, options, &error)) << error;

    const int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request =
        "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
    bool cut = false;
    for (size_t i = 0; i < request.size() && !cut; ++i) {
        if (::send(slow, &request[i], 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
        if (i == 1) {
            // Meanwhile the one thread serves others.
            CURL* curl = curl_easy_init();
            std::string body;
            const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/health";
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
            EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            EXPECT_EQ(status, 200);
            curl_easy_cleanup(curl);
        }
        // The client's own pace: one byte a second, and it notices the server closing meanwhile.
        pollfd p{slow, POLLIN, 0};
        // A readable socket here means the server closed or reset it, and recv returns 0 or less.
        if (::poll(&p, 1, 1000) == 1) {
            char buf[256];
            cut = ::recv(slow, buf, sizeof buf, 0) <= 0;
        }
    }
    ::close(slow);
    EXPECT_TRUE(cut) << "the slow client was served for " << request.size() << " seconds";
}

}  // namespace
}  // namespace sandock::web
