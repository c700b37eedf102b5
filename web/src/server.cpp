/*
 * Serves the HTTP API over libmicrohttpd, which runs an internal thread pool with epoll. Each
 * request goes to Api::Begin, and any upload is streamed into the body sink it returns, either raw
 * or through a multipart post processor. The Notify callback keeps a Connection record for each
 * open socket in a set guarded by State::mutex. A watchdog thread scans that set every 200 ms and
 * shuts down sockets whose headers take too long or whose body arrives below a minimum byte rate.
 * Stop ends the watchdog before the daemon, and the destructor calls Stop.
 */
#include "sandock/web/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace sandock::web {

namespace {

using Clock = std::chrono::steady_clock;

// What the watchdog knows of one connection.
struct Connection {
    // Socket descriptor reported by the library, or -1 when it gave none; the watchdog uses it
    // only for shutdown.
    int fd = -1;
    // True from the moment Access accepts a request with a body sink until the body's last call.
    // It selects which deadline the watchdog applies. The fields are atomic because server threads
    // write them without holding the set's mutex while the watchdog reads them.
    std::atomic<bool> inBody{false};
    // Steady-clock milliseconds at which the current phase began: connection start, body start, or
    // the end of the previous request on a kept-alive connection.
    std::atomic<int64_t> phaseStartMs{0};
    // Body bytes counted since the current body began; Access resets it before switching to the
    // body phase.
    std::atomic<uint64_t> bodyBytes{0};
    // Written and read only by the watchdog under the mutex, so each socket is shut down at most
    // once.
    bool cut = false;
};

// One request in progress.
struct RequestState {
    // What Api::Begin returned; its body sink takes the upload and its Finish gives the answer.
    Start start;
    // Owned multipart parser, present only when Begin asked for multipart; freed by the
    // destructor.
    MHD_PostProcessor* post = nullptr;
    bool stopped = false;    // the sink declined: the rest of the body is read and dropped
    bool malformed = false;  // the multipart frame was broken
    // Bytes thrown away after the sink declined; Access ends the connection once this passes 64
    // MiB.
    uint64_t dropped = 0;
    ~RequestState() {
        if (post) MHD_destroy_post_processor(post);
    }
};

// Steady clock, so only differences between two values mean anything and wall-clock changes do not
// shift deadlines.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Shared by the daemon callbacks (as their cls) and the watchdog thread; it lives behind the
// Server's unique_ptr so its address stays fixed while they run.
struct Server::State {
    Api* api = nullptr;
    ServerOptions options;
    MHD_Daemon* daemon = nullptr;
    // Guards connections and stopping; wake lets Stop end Watch's wait early.
    std::mutex mutex;
    std::set<Connection*> connections;
    std::condition_variable wake;
    bool stopping = false;
    std::thread watchdog;

    // Runs on the watchdog thread until stopping is set. The mutex is held except while waiting,
    // so Notify cannot free a record mid-scan. Body example: bodyGraceMs 2000 and
    // minBodyBytesPerSecond 1000 at 5000 ms elapsed require 1000*5000/1000 = 5000 bytes, so 4000
    // bytes received means the socket is cut.
    void Watch() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            // The 200 ms bound caps how late a passed deadline is noticed; an early or spurious
            // wake just scans again.
            wake.wait_for(lock, std::chrono::milliseconds(200));
            const int64_t now = NowMs();
            for (Connection* c : connections) {
                if (c->cut) continue;
                const int64_t elapsed = now - c->phaseStartMs.load();
                bool slow = false;
                // Outside a body only the total time counts against headerDeadlineMs; because
                // Completed restarts the clock, an idle kept-alive connection is also cut after
                // this deadline.
                if (!c->inBody.load())
                    slow = elapsed > options.headerDeadlineMs;
                else if (elapsed > options.bodyGraceMs)
                    slow = c->bodyBytes.load() <
                           options.minBodyBytesPerSecond * static_cast<uint64_t>(elapsed) / 1000;
                if (slow) {
                    // The server's thread notices the closed socket and ends the connection; the
                    // descriptor stays open until then (closed only after the CLOSED notice, which
                    // takes this lock).
                    ::shutdown(c->fd, SHUT_RDWR);
                    c->cut = true;
                }
            }
        }
    }
};

namespace {

// Streams from the descriptor when response.fd >= 0, using fileSize; otherwise copies the body
// bytes (MUST_COPY), so the Response may go away on return. Once a response exists, the library
// owns the descriptor. The response is destroyed right after queueing because the connection keeps
// its own reference.
MHD_Result Queue(MHD_Connection* connection, Response response) {
    MHD_Response* r =
        response.fd >= 0
            ? MHD_create_response_from_fd64(static_cast<uint64_t>(response.fileSize), response.fd)
            : MHD_create_response_from_buffer(response.body.size(), response.body.data(),
                                              MHD_RESPMEM_MUST_COPY);
    if (!r) {
        // The library never took the descriptor, so it is closed here rather than leaked.
        if (response.fd >= 0) ::close(response.fd);
        return MHD_NO;
    }
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    MHD_add_response_header(r, "Cache-Control", "no-store");
    if (response.fd < 0) MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    // MHD_NO from queueing is passed back to Access's caller, and the library then closes the
    // connection.
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    return queued;
}

// Called for each query argument; a repeated key keeps its last value, and a key without a value
// maps to "".
MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* query = static_cast<std::map<std::string, std::string>*>(cls);
    if (key) (*query)[key] = value ? value : "";
    return MHD_YES;
}

// Called for each chunk of each multipart field; off == 0 marks a field's first chunk, so the sink
// can tell a new field from a continuation. A false from the sink sets stopped, and MHD_NO halts
// this processing round.
MHD_Result PostField(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*,
                     const char*, const char* data, uint64_t off, size_t size) {
    auto* state = static_cast<RequestState*>(cls);
    if (!state->start.body->Field(key ? key : "", filename ? filename : "", std::string_view(data, size),
                                  off == 0)) {
        state->stopped = true;
        return MHD_NO;
    }
    return MHD_YES;
}

// Returns the record Notify stored as socket context, or null when the library reports none.
Connection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

// The library calls this several times per request: first with *context null after the headers,
// then once per body chunk with *uploadSize > 0, then once with *uploadSize == 0. Without a body
// sink, the first call answers at once. Otherwise it stores a RequestState (freed by Completed),
// and the last call queues Finish, or a 400 when the multipart frame was broken.
MHD_Result Access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char* uploadData, size_t* uploadSize, void** context) {
    auto* server = static_cast<Server::State*>(cls);
    Connection* watched = ConnectionOf(connection);
    auto* state = static_cast<RequestState*>(*context);
    if (!state) {
        Request request;
        request.method = method;
        request.path = url;
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, CollectQuery, &request.query);
        // Looks headers up on demand by name; a missing header reads as an empty string.
        request.header = [connection](const std::string& name) {
            const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name.c_str());
            return std::string(v ? v : "");
        };
        if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length"))
            request.contentLength = std::strtoll(length, nullptr, 10);
        Start start = server->api->Begin(request);
        if (!start.body) return Queue(connection, std::move(start.response));
        auto made = std::make_unique<RequestState>();
        made->start = std::move(start);
        if (made->start.multipart) {
            // 65536 is the parser's buffer size; creation yields null when the library cannot
            // parse the announced body encoding.
            made->post = MHD_create_post_processor(connection, 65536, PostField, made.get());
            if (!made->post)
                return Queue(connection,
                             ErrorResponse(400, "bad_request", "a multipart body without its boundary"));
        }
        // The counters are reset before inBody turns true, so the watchdog never applies the rate
        // check against a stale start time.
        if (watched) {
            watched->bodyBytes = 0;
            watched->phaseStartMs = NowMs();
            watched->inBody = true;
        }
        *context = made.release();
        return MHD_YES;
    }
    // Setting *uploadSize to 0 tells the library every byte was consumed; otherwise it would hand
    // the same data again.
    if (*uploadSize > 0) {
        if (watched) watched->bodyBytes += *uploadSize;
        if (state->stopped) {
            // The answer is decided; what more comes is dropped, up to a bound, then the connection ends.
            state->dropped += *uploadSize;
            *uploadSize = 0;
            // 64 << 20 is 67,108,864 bytes; past that, MHD_NO closes the connection instead of
            // reading on.
            return state->dropped > (uint64_t{64} << 20) ? MHD_NO : MHD_YES;
        }
        if (state->post) {
            // A non-YES result comes both from PostField's refusal and from a broken frame; the
            // stopped check separates them, so a sink refusal is not reported as malformed.
            if (MHD_post_process(state->post, uploadData, *uploadSize) != MHD_YES && !state->stopped) {
                // Not multipart as announced: what arrived of a file is not the file.
                state->stopped = true;
                state->malformed = true;
            }
        } else if (!state->start.body->Raw(std::string_view(uploadData, *uploadSize))) {
            state->stopped = true;
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    // The body is complete, so the watchdog stops applying the rate check to this connection.
    if (watched) watched->inBody = false;
    if (state->malformed)
        return Queue(connection, ErrorResponse(400, "bad_request", "a broken multipart body"));
    // Finish is called even when the sink stopped early, so the sink chooses the answer for a
    // refused body.
    return Queue(connection, state->start.body->Finish());
}

// Runs when a request ends, whatever the termination code. Deleting a null context, from a request
// answered on its first call, does nothing. Restarting the clock gives the next request on a
// kept-alive connection a full header deadline.
void Completed(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode) {
    (void)cls;
    delete static_cast<RequestState*>(*context);
    *context = nullptr;
    if (Connection* watched = ConnectionOf(connection)) {
        watched->inBody = false;
        watched->phaseStartMs = NowMs();
    }
}

// On STARTED, creates the record, stores it as socket context and registers it; on CLOSED,
// unregisters and frees it. Both take the watchdog's mutex, so a scan never reaches a freed
// record.
void Notify(void* cls, MHD_Connection* connection, void** socketContext,
            MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server::State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new Connection;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = info ? info->connect_fd : -1;
        c->phaseStartMs = NowMs();
        *socketContext = c;
        std::lock_guard lock(server->mutex);
        server->connections.insert(c);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto* c = static_cast<Connection*>(*socketContext);
        std::lock_guard lock(server->mutex);
        server->connections.erase(c);
        delete c;
        *socketContext = nullptr;
    }
}

// Formats into 1024 bytes, so longer messages are truncated, then drops trailing newlines and
// forwards the line with a prefix; empty lines and a missing api are skipped.
void LogFromServer(void* cls, const char* format, va_list ap) {
    auto* server = static_cast<Server::State*>(cls);
    char line[1024];
    std::vsnprintf(line, sizeof line, format, ap);
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (server->api && !text.empty()) server->api->Log("libmicrohttpd: " + text);
}

}  // namespace

std::string ListenRefusal(const std::string& address, bool tls, bool plainHttp) {
    in_addr v4{};
    in6_addr v6{};
    bool loopback = false;
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        loopback = (ntohl(v4.s_addr) >> 24) == 127;
    else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    else
        return "not an IP address: " + address;
    if (loopback || tls || plainHttp) return "";
    return "refusing to listen on " + address +
           " without TLS: give --tls-cert and --tls-key, or --plain-http when a proxy in front does TLS";
}

Server::Server() : state_(std::make_unique<State>()) {}
Server::~Server() {
    Stop();
}

// Fills storage with the address and the port in network order for the library to bind, as IPv4 or
// IPv6. The watchdog starts only after the daemon runs; on failure, daemon stays null, so Stop
// returns at once.
bool Server::Start(Api& api, const ServerOptions& options, std::string* error) {
    state_->api = &api;
    state_->options = options;
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool v6 = false;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, options.address.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(options.port);
        length = sizeof *in4;
    } else if (::inet_pton(AF_INET6, options.address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(options.port);
        length = sizeof *in6;
        v6 = true;
    } else {
        *error = "not an IP address: " + options.address;
        return false;
    }
    (void)length;
    // TLS is chosen by a non-empty certificate alone; WebMain requires the key along with it.
    const bool tls = !options.tlsCertPem.empty();
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    if (tls) flags |= MHD_USE_TLS;
    if (v6) flags |= MHD_USE_IPv6;
    std::vector<MHD_OptionItem> items{
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogFromServer), state_.get()},
        {MHD_OPTION_SOCK_ADDR, 0, &storage},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options.threads), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(options.connectionLimit), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(options.perAddressLimit), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options.idleTimeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 256 * 1024, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Completed), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Notify), state_.get()},
    };
    if (tls) {
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options.tlsCertPem.c_str())});
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options.tlsKeyPem.c_str())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    // With port 0 the system picks a free port, which port() reads back.
    state_->daemon = MHD_start_daemon(flags, options.port, nullptr, nullptr, &Access, state_.get(),
                                      MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    if (!state_->daemon) {
        *error = "cannot listen on " + options.address + ":" + std::to_string(options.port) +
                 " (in use, not an address of this host, or the TLS files are not PEM)";
        return false;
    }
    // Reset, so that Start after Stop runs a new watchdog.
    state_->stopping = false;
    state_->watchdog = std::thread([s = state_.get()] { s->Watch(); });
    return true;
}

// Returns early once daemon is null, so repeated calls and the destructor's call do nothing. The
// watchdog is woken and joined first; stopping the daemon then closes connections, and their
// CLOSED notices free the records.
void Server::Stop() {
    if (!state_->daemon) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    if (state_->watchdog.joinable()) state_->watchdog.join();
    MHD_stop_daemon(state_->daemon);
    state_->daemon = nullptr;
}

// The port the library bound, which is the system's choice when options.port was 0; 0 when not
// running or unknown.
uint16_t Server::port() const {
    if (!state_->daemon) return 0;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0;
}

}  // namespace sandock::web
