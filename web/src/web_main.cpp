/*
 * Runs sandock-web from the command line. It parses and checks the options (listen address and
 * port, TLS pair, loopback rule, writable sample folder), loads the PEM files, then starts the
 * HTTP server and the webhook delivery thread. Stop signals are blocked before any thread exists,
 * so every thread inherits the mask and only the final sigwait receives SIGTERM or SIGINT. The
 * exit code is 0 on a normal stop or help, 2 on a usage error or refused address, and 1 on a
 * runtime failure.
 */
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandock/fs.h"
#include "sandock/queue/schema.h"
#include "sandock/text.h"
#include "sandock/web/main.h"
#include "sandock/web/server.h"
#include "sandock/web/webhooks.h"

namespace sandock::web {

namespace {

constexpr const char* kUsage =
    "Usage: sandock-web QUEUE RESULTS_DIR [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "                   [--plain-http] [--rate N/MIN] [--sample-dir DIR] [--upload-limit BYTES]\n"
    "                   [--threads N]\n"
    "\n"
    "Serves the HTTP API of the sample queue QUEUE (sqlite:PATH or postgresql://...) and the results\n"
    "tree RESULTS_DIR under /api/v1/ (docs/web.md). Tokens: sandock-queue QUEUE token add ...\n"
    "  --listen ADDR:PORT   default 127.0.0.1:8080; beyond loopback only with TLS or --plain-http\n"
    "  --tls-cert, --tls-key  PEM files of the certificate (chain) and its key\n"
    "  --plain-http         listen beyond loopback without TLS (a proxy in front does TLS)\n"
    "  --rate N/MIN         requests per token and minute (default 600/MIN)\n"
    "  --sample-dir DIR     where uploaded samples are kept for the workers (default "
    "RESULTS_DIR/../samples-web)\n"
    "  --upload-limit BYTES largest sample accepted (default and at most 536870912)\n"
    "  --threads N          serving threads (default 4)\n";

// Succeeds only when strtoll consumes the whole text, without overflow (errno), inside [low,
// high]; otherwise *value is untouched. Example: "600" with 1..1000000 gives 600, while "600x", ""
// and "0" fail.
bool ParseNumber(const std::string& text, long long low, long long high, long long* value) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

// Guarantees a trailing slash, so appending names or "../samples-web/" forms a path; "" becomes
// "/".
std::string WithSlash(std::string dir) {
    return dir.ends_with('/') ? dir : dir + "/";
}

}  // namespace

int WebMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> positional;
    ServerOptions server;
    ApiConfig config;
    // Defaults to the queue's maximum; --upload-limit may only lower it.
    config.uploadLimit = queue::kMaxSampleBytes;
    std::string listen = "127.0.0.1:8080", certFile, keyFile;
    bool plainHttp = false;
    // Prints the reason and the usage to stderr; the caller returns the 2 it yields.
    auto usage = [](const std::string& why) {
        std::fprintf(stderr, "sandock-web: %s\n%s", why.c_str(), kUsage);
        return 2;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that needs a value but comes last fails this test and falls through to the
        // unknown-or-incomplete branch.
        const bool hasValue = i + 1 < args.size();
        long long n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--plain-http") {
            plainHttp = true;
        } else if (a == "--listen" && hasValue) {
            listen = args[++i];
        } else if (a == "--tls-cert" && hasValue) {
            certFile = args[++i];
        } else if (a == "--tls-key" && hasValue) {
            keyFile = args[++i];
        } else if (a == "--sample-dir" && hasValue) {
            config.sampleDir = WithSlash(args[++i]);
        } else if (a == "--rate" && hasValue) {
            std::string rate = args[++i];
            // Only the upper-case suffix is accepted: "600/MIN" leaves "600", parsed as 600, while
            // "600/min" is refused.
            if (!rate.ends_with("/MIN") || !ParseNumber(rate.substr(0, rate.size() - 4), 1, 1000000, &n))
                return usage("--rate needs N/MIN, N from 1 to 1000000");
            config.ratePerMinute = static_cast<int>(n);
        } else if (a == "--upload-limit" && hasValue) {
            if (!ParseNumber(args[++i], 1, queue::kMaxSampleBytes, &n))
                return usage("--upload-limit needs 1 to " + std::to_string(queue::kMaxSampleBytes) +
                             " bytes");
            config.uploadLimit = n;
        } else if (a == "--threads" && hasValue) {
            if (!ParseNumber(args[++i], 1, 256, &n)) return usage("--threads needs 1 to 256");
            server.threads = static_cast<unsigned>(n);
        } else if (a.starts_with("-")) {
            return usage("unknown or incomplete option " + Printable(a));
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return usage("QUEUE and RESULTS_DIR are needed");
    config.queueText = positional[0];
    config.resultsDir = WithSlash(positional[1]);
    if (config.sampleDir.empty()) config.sampleDir = config.resultsDir + "../samples-web/";
    // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and 8080, and the
    // brackets are stripped below.
    const size_t colon = listen.rfind(':');
    long long port = 0;
    if (colon == std::string::npos || !ParseNumber(listen.substr(colon + 1), 1, 65535, &port))
        return usage("--listen needs ADDR:PORT");
    server.address = listen.substr(0, colon);
    if (server.address.starts_with('[') && server.address.ends_with(']'))
        server.address = server.address.substr(1, server.address.size() - 2);
    server.port = static_cast<uint16_t>(port);
    if (certFile.empty() != keyFile.empty()) return usage("--tls-cert and --tls-key go together");
    // Also refuses non-IP hosts, so a host name fails here with exit code 2 before any file is
    // read.
    if (const std::string refusal = ListenRefusal(server.address, !certFile.empty(), plainHttp);
        !refusal.empty()) {
        std::fprintf(stderr, "sandock-web: %s\n", refusal.c_str());
        return 2;
    }
    if (!certFile.empty()) {
        IoResult<std::string> cert = ReadWholeFile(certFile), key = ReadWholeFile(keyFile);
        if (!cert || !key) {
            std::fprintf(stderr, "sandock-web: cannot read %s: %s\n", (!cert ? certFile : keyFile).c_str(),
                         (!cert ? cert.cause() : key.cause()).c_str());
            return 1;
        }
        server.tlsCertPem = *cert;
        server.tlsKeyPem = *key;
    }
    // With the default, results "/srv/r/" gives "/srv/r/../samples-web/", which must already exist
    // and be writable.
    if (!IsDirectory(config.sampleDir) || !DirectoryWritable(config.sampleDir)) {
        std::fprintf(stderr, "sandock-web: the sample folder %s is not a writable folder\n",
                     config.sampleDir.c_str());
        return 1;
    }
    config.log = [](const std::string& line) { std::fprintf(stderr, "sandock-web: %s\n", line.c_str()); };
    // readlink neither NUL-terminates nor fails on truncation; the length it returns marks the
    // text. The plugin folder becomes the executable's own folder with its slash, and stays unset
    // when readlink fails.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        config.pluginDir = exe.substr(0, exe.rfind('/') + 1);
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Writes to a closed peer then fail with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Before any thread: libcurl's global state for the webhook calls.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "sandock-web: libcurl cannot be initialised\n");
        return 1;
    }
    // Destruction runs in reverse order (webhooks, then http, then api), so the server is gone
    // before the Api its callbacks use.
    Api api(config);
    Server http;
    std::string error;
    WebhookOptions hooks;
    hooks.queueText = config.queueText;
    hooks.log = config.log;
    WebhookDelivery webhooks(hooks);
    // The webhook thread starts only after the server listens, so a failed bind leaves no thread
    // for the destructors to join.
    if (!http.Start(api, server, &error)) {
        std::fprintf(stderr, "sandock-web: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "sandock-web: serving %s on %s://%s:%u/api/v1/\n",
                 Printable(config.queueText).c_str(), server.tlsCertPem.empty() ? "http" : "https",
                 server.address.c_str(), http.port());
    webhooks.Start();
    int signal = 0;
    // Returns only for a blocked SIGTERM or SIGINT, which every thread inherited blocked.
    sigwait(&stop, &signal);
    http.Stop();
    webhooks.Stop();
    std::fprintf(stderr, "sandock-web: stopped\n");
    return 0;
}

}  // namespace sandock::web
