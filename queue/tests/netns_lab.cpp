/*
 * Builds a disposable network lab with the ip tool: one server namespace and one namespace per
 * host. Each host is joined to the server by its own veth pair on a subnet 10.213.(i+1).0/24, with
 * the server at .1 and the host at .2. Names carry the process id so that runs in separate
 * processes use separate names. SetLink takes a host's end down or up to cut it off, and the
 * destructor deletes the namespaces. InNetns runs a function inside a namespace on a fresh thread.
 */
#include "netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "pg_cluster.h"
#include "sandock/process.h"

namespace sandock::test {

namespace {

// Runs ip with a bound of 60 through RunBounded. On failure the error holds the full command line
// and its output.
bool Ip(const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (RunBounded(argv, 60, &out)) return true;
    std::string line;
    for (const auto& a : argv) line += a + " ";
    *error = "failed: " + line + out;
    return false;
}

}  // namespace

bool NetnsLab::Possible(std::string* why) {
    if (::geteuid() != 0) {
        *why = "network namespaces need root";
        return false;
    }
    if (FindInPath("ip").empty()) {
        *why = "the ip tool (iproute2) is missing";
        return false;
    }
    return true;
}

std::string NetnsLab::ServerAddressFor(int host) {
    return "10.213." + std::to_string(host + 1) + ".1";
}

bool NetnsLab::Create(int hosts) {
    tag_ = "sdk" + std::to_string(::getpid());
    serverNs_ = tag_ + "db";
    if (!Ip({"netns", "add", serverNs_}, &error_)) {
        // Clearing the name keeps the destructor from deleting a namespace that was never added.
        serverNs_.clear();
        return false;
    }
    if (!Ip({"-n", serverNs_, "link", "set", "lo", "up"}, &error_)) return false;
    for (int i = 0; i < hosts; ++i) {
        std::string ns = tag_ + "h" + std::to_string(i);
        // A namespace is recorded as soon as it exists, so after a partial failure the destructor
        // still removes it.
        if (!Ip({"netns", "add", ns}, &error_)) return false;
        hostNs_.push_back(ns);
        // Interface names stay within 15 characters: "s" + pid + "d"/"h" + host.
        std::string serverSide = "s" + std::to_string(::getpid()) + "d" + std::to_string(i);
        std::string hostSide = "s" + std::to_string(::getpid()) + "h" + std::to_string(i);
        std::string net = "10.213." + std::to_string(i + 1) + ".";
        if (!Ip({"link", "add", serverSide, "netns", serverNs_, "type", "veth", "peer", "name", hostSide,
                 "netns", ns},
                &error_) ||
            !Ip({"-n", serverNs_, "addr", "add", net + "1/24", "dev", serverSide}, &error_) ||
            !Ip({"-n", serverNs_, "link", "set", serverSide, "up"}, &error_) ||
            !Ip({"-n", ns, "addr", "add", net + "2/24", "dev", hostSide}, &error_) ||
            !Ip({"-n", ns, "link", "set", hostSide, "up"}, &error_) ||
            !Ip({"-n", ns, "link", "set", "lo", "up"}, &error_))
            return false;
    }
    return true;
}

bool NetnsLab::SetLink(int host, bool up) {
    // The name must be built the same way as in Create.
    std::string hostSide = "s" + std::to_string(::getpid()) + "h" + std::to_string(host);
    return Ip({"-n", hostNs(host), "link", "set", hostSide, up ? "up" : "down"}, &error_);
}

NetnsLab::~NetnsLab() {
    std::string ignored;
    // Deleting a namespace removes its end of every veth pair, and with it the peer.
    for (const auto& ns : hostNs_) (void)Ip({"netns", "del", ns}, &ignored);
    if (!serverNs_.empty()) (void)Ip({"netns", "del", serverNs_}, &ignored);
}

void InNetns(const std::string& ns, const std::function<void()>& fn) {
    if (ns.empty()) {
        fn();
        return;
    }
    // setns changes only the calling thread's namespace, so fn runs on a new thread and the
    // caller's thread keeps its own.
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "cannot enter the network namespace %s\n", ns.c_str());
            if (fd >= 0) ::close(fd);
            // If the namespace cannot be entered, fn does not run and only a message on stderr
            // reports it.
            return;
        }
        ::close(fd);
        fn();
    });
    // Joining makes the call synchronous and keeps ns and fn alive for the thread.
    t.join();
}

}  // namespace sandock::test
