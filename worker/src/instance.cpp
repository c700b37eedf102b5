/*
 * Keeps a non-blocking listening socket on the loopback address and answers each pending
 * connection by accepting and closing it. Every waiting helper (Sleep, WaitChild, WaitReadable,
 * WaitReadableFor) drains the socket before and during its wait, so connections are served while
 * the worker blocks. When no socket is open (fd_ below 0), the helpers fall back to a plain sleep,
 * wait or poll. InstanceFilePath places an instance's file in the profile directory.
 */
#include "sandock/worker/instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "sandock/profile_store.h"

namespace sandock::worker {

namespace {

using Clock = std::chrono::steady_clock;

// Returns a descriptor that becomes readable when the process ends, or -1 if the system call is
// not available at build time or fails; WaitChild then falls back to short polls.
int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

std::string InstanceFilePath(const WorkerInstance& instance) {
    return ProfileDirectory() + instance.fileName;
}

// Any earlier socket is closed first. A failed bind or listen, such as a port already held by
// another listener, closes the new socket and returns false, leaving fd_ at -1.
bool InstancePort::Listen(int port) {
    Close();
    // Close-on-exec: VM tooling started by the worker may outlive it and must not keep the port.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Lets a new worker bind right after the previous one ended; two listeners still exclude each other.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, kInstanceBacklog) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void InstancePort::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Accepts until the queue is empty. The socket is non-blocking, so accept fails with EAGAIN
// instead of blocking. Interrupted or aborted accepts are retried.
void InstancePort::Drain() {
    if (fd_ < 0) return;
    while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: nothing pending
        }
        ::close(c);
    }
}

// The deadline is fixed once at the start. A poll woken by a connection drains it and recomputes
// what is left, so the total sleep stays about ms however many connections arrive.
void InstancePort::Sleep(int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        Drain();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        if (fd_ < 0) {
            ::usleep(static_cast<useconds_t>(left) * 1000);
            continue;
        }
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// Returns -1 for a child without a pid; otherwise returns the child's Wait result. Without a
// socket it simply waits.
int InstancePort::WaitChild(Child& child) {
    if (child.pid() <= 0) return -1;
    if (fd_ < 0) return child.Wait();
    int pfd = PidFd(child.pid());
    int pause = 1;
    while (child.running()) {
        Drain();
        pollfd p[2] = {{fd_, POLLIN, 0}, {pfd, POLLIN, 0}};
        if (pfd >= 0) {
            ::poll(p, 2, -1);
        } else {
            // No pidfd: short polls, growing so that long waits cost little.
            ::poll(p, 1, pause);
            // The poll lengths go 1, 2, 4, 8, 16, 32, 64 ms and then 50 ms from then on, because
            // 32 is still below 50 and doubles to 64 before the cap applies.
            pause = pause < 50 ? pause * 2 : 50;
        }
    }
    if (pfd >= 0) ::close(pfd);
    Drain();
    return child.Wait();
}

// The watched fd is first in the array, so it is polled even when there is no socket. The method
// returns once that fd reports any event (readable, hangup or error) or poll fails with anything
// other than EINTR.
void InstancePort::WaitReadable(int fd) {
    while (true) {
        Drain();
        pollfd p[2] = {{fd, POLLIN, 0}, {fd_, POLLIN, 0}};
        int n = ::poll(p, fd_ >= 0 ? 2 : 1, -1);
        if (n < 0 && errno != EINTR) return;
        if (p[0].revents != 0) return;
    }
}

// Like WaitReadable, but it also returns at the deadline, and the caller cannot tell whether the
// fd became readable or the time ran out.
void InstancePort::WaitReadableFor(int fd, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        Drain();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        pollfd p[2] = {{fd, POLLIN, 0}, {fd_, POLLIN, 0}};
        int n = ::poll(p, fd_ >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR) return;
        if (n > 0 && p[0].revents != 0) return;
    }
}

}  // namespace sandock::worker
