/*
 * Decides whether the machine is online by opening a TCP connection to a probe host and sending a
 * bare HTTP HEAD request, counting any reply byte as success. ProbeHost picks the target, and
 * OnlineCheck splits it into host and port. Connect tries each resolved address in turn with a
 * non-blocking connect, and WaitReady bounds every wait for connecting, sending and receiving by a
 * deadline. Each phase gets its own full timeout, so one call can take several timeouts in all.
 */
#include "sandock/online_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace sandock {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for the given events or the deadline passes.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
    // The remaining time is recomputed on each pass, so a poll cut short by a signal resumes with
    // only what is left. A poll that times out returns 0, and the next pass then sees no time
    // left. A remainder under one millisecond truncates to 0 and counts as expired.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A connected, non-blocking socket to host:port, or -1.
int Connect(const std::string& host, const std::string& port, int timeoutSeconds) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
    int connected = -1;
    for (addrinfo* a = list; a && connected < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // Each address gets its own deadline, so a name that resolves to three unreachable
        // addresses can take three timeouts.
        const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            connected = fd;
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // A non-blocking connect normally fails with EINPROGRESS. Writability alone does not mean
        // success, so SO_ERROR must be read to tell an established connection from a refused one.
        if (errno == EINPROGRESS && WaitReady(fd, POLLOUT, deadline) &&
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            connected = fd;
            break;
        }
        close(fd);
    }
    freeaddrinfo(list);
    return connected;
}

}  // namespace

std::string ProbeHost() {
    const char* env = getenv("SANDOCK_PROBE_HOST");
    // An empty variable counts as unset.
    return (env && *env) ? env : kDefaultProbeHost;
}

bool OnlineCheck(const std::string& probeHost, int timeoutSeconds) {
    std::string host = probeHost;
    std::string port = "80";
    // Only a value with exactly one colon is split: "host:8080" becomes host "host" and port
    // "8080". A value with several colons is used whole as the host, with port 80.
    if (size_t colon = probeHost.rfind(':'); colon != std::string::npos && probeHost.find(':') == colon) {
        host = probeHost.substr(0, colon);
        port = probeHost.substr(colon + 1);
    }
    int fd = Connect(host, port, timeoutSeconds);
    if (fd < 0) return false;

    // A HEAD request for "/" in HTTP/1.1 with "Host:" and "Accept: */*" and nothing else.
    const std::string request = "HEAD / HTTP/1.1\r\nHost: " + probeHost + "\r\nAccept: */*\r\n\r\n";
    const auto sendDeadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial send leaves the rest
        // for the next pass.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                   WaitReady(fd, POLLOUT, sendDeadline)) {
            continue;
        } else {
            break;  // what was sent may still be answered
        }
    }

    // Any byte that comes back means the probe host was reached: whatever it says, the machine is online.
    const auto receiveDeadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    char reply[1023];
    ssize_t received = 0;
    while (WaitReady(fd, POLLIN, receiveDeadline)) {
        // The reply's content is discarded. recv returns 0 when the peer closes without sending,
        // which leaves received at 0 and the check false.
        received = recv(fd, reply, sizeof reply, 0);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        break;
    }
    close(fd);
    return received > 0;
}

}  // namespace sandock
