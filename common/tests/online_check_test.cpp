#include "sandock/online_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace sandock {
namespace {

// Binding to port 0 makes the kernel assign a free port, which getsockname then reports back
// through the out parameter. The caller owns the returned listening descriptor and closes it.
int ListenOnLoopback(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

TEST(OnlineCheck, OnlineWhenTheProbeHostAnswersAndTheRequestIsExact) {
    int port = 0;
    int fd = ListenOnLoopback(port);
    std::string request;
    std::thread server([&] {
        int c = accept(fd, nullptr, nullptr);
        char buf[2048];
        // Reads until the blank line that ends an HTTP header, or until the client stops sending,
        // so a request split across several reads is still captured whole.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        // sizeof reply - 1 leaves out the array's terminating NUL, so only the HTTP bytes are
        // sent.
        const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
    });
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // 5 is the time limit given to OnlineCheck. The thread is joined before request is compared,
    // so the lambda's writes are complete by then.
    EXPECT_TRUE(OnlineCheck(host, 5));
    server.join();
    close(fd);
    EXPECT_EQ(request, "HEAD / HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n");
}

TEST(OnlineCheck, OfflineWhenNothingListensOrNothingAnswers) {
    int port = 0;
    int fd = ListenOnLoopback(port);
    close(fd);  // the port is free again: connection refused
    EXPECT_FALSE(OnlineCheck("127.0.0.1:" + std::to_string(port), 5));
    // A listener that never answers: the time limit ends the wait.
    fd = ListenOnLoopback(port);
    // The kernel completes the connection into the listen backlog, but no accept or reply ever
    // follows, so only the 1-second limit ends the wait.
    EXPECT_FALSE(OnlineCheck("127.0.0.1:" + std::to_string(port), 1));
    close(fd);
    // .invalid is a reserved top-level domain that never resolves, so this case fails at name
    // lookup.
    EXPECT_FALSE(OnlineCheck("host.invalid", 2));
}

// Whatever answers counts: a proxy's banner, a TLS alert, a bare line. A listener that closes without a
// byte does not.
TEST(OnlineCheck, AnyReplyBytesMeanOnline) {
    struct Case {
        std::string reply;
        bool online;
    };
    const Case cases[] = {
        {"SSH-2.0-OpenSSH_9.2\r\n", true}, {"x", true}, {"\x15\x03\x01\x00\x02\x02\x46", true}, {"", false}};
    for (const Case& c : cases) {
        int port = 0;
        int fd = ListenOnLoopback(port);
        std::thread server([&] {
            int conn = accept(fd, nullptr, nullptr);
            if (!c.reply.empty()) (void)!write(conn, c.reply.data(), c.reply.size());
            close(conn);
        });
        EXPECT_EQ(OnlineCheck("127.0.0.1:" + std::to_string(port), 5), c.online) << c.reply;
        server.join();
        close(fd);
    }
}

TEST(OnlineCheck, ProbeHostSetting) {
    // The variable is cleared both before and after, so the default is seen first and later tests
    // do not inherit the override.
    unsetenv("SANDOCK_PROBE_HOST");
    EXPECT_EQ(ProbeHost(), kDefaultProbeHost);
    setenv("SANDOCK_PROBE_HOST", "probe.example:8080", 1);
    EXPECT_EQ(ProbeHost(), "probe.example:8080");
    unsetenv("SANDOCK_PROBE_HOST");
}

}  // namespace
}  // namespace sandock
