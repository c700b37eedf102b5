#include "sandock/online_check.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace sandock {
namespace {

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
    auto* header = static_cast<std::string*>(user);
    size_t n = size * count;
    if (header->size() < 1023) header->append(data, std::min(n, 1023 - header->size()));
    return n;
}

}  // namespace

std::string ProbeHost() {
    const char* env = getenv("SANDOCK_PROBE_HOST");
    return (env && *env) ? env : kDefaultProbeHost;
}

bool OnlineCheck(const std::string& probeHost, int timeoutSeconds) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    std::string header;
    std::string url = "http://" + probeHost + "/";
    // A HEAD request for "/" in HTTP/1.1 with "Host:" and "Accept: */*" and nothing else.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the question is whether this machine itself is connected
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(2 * timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return !header.empty();
}

}  // namespace sandock
