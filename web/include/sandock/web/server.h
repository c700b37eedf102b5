// sandock-web's HTTP server over GNU libmicrohttpd: a pool of threads on epoll, limits on connections in
// all and per client address, and a watchdog that cuts off a client whose request headers take too long
// or whose body trickles in below a minimum rate (a slow client never holds a thread: the threads only
// serve sockets that have data).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sandock/web/api.h"

namespace sandock::web {

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 8080;               // 0: any free port (tests)
    std::string tlsCertPem, tlsKeyPem;  // both or neither
    unsigned threads = 4;
    unsigned connectionLimit = 512;
    unsigned perAddressLimit = 64;
    unsigned idleTimeoutSeconds = 30;       // no byte in either direction for this long: closed
    unsigned headerDeadlineMs = 10000;      // from the connection (or the last answer) to complete headers
    unsigned bodyGraceMs = 5000;            // a body may start slowly for this long ...
    uint64_t minBodyBytesPerSecond = 8192;  // ... then must average at least this
};

// Why an address may not be listened on: beyond loopback only with TLS, or with plainHttp (behind a
// proxy that does TLS). Empty when it may.
std::string ListenRefusal(const std::string& address, bool tls, bool plainHttp);

class Server {
  public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Starts serving api; false with *error.
    bool Start(Api& api, const ServerOptions& options, std::string* error);
    void Stop();
    uint16_t port() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace sandock::web
