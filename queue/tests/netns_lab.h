// Hosts for the several-hosts proofs on one machine: network namespaces made by the test. One holds the
// queue's server; each host namespace is joined to it by its own veth pair, so cutting a host's link
// (its interface down) cuts that host alone. Needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN); removed again
// by the destructor.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sandock::test {

class NetnsLab {
  public:
    NetnsLab() = default;
    ~NetnsLab();
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

    // Whether this process may make namespaces (root with the ip tool); *why says what is missing.
    static bool Possible(std::string* why);
    // Makes the server namespace and `hosts` host namespaces. False with error() set.
    bool Create(int hosts);

    const std::string& serverNs() const { return serverNs_; }
    std::string hostNs(int host) const { return hostNs_.at(static_cast<size_t>(host)); }
    // The server's address as host `host` reaches it.
    static std::string ServerAddressFor(int host);
    // Takes the host's interface down (its link is cut) or up again.
    bool SetLink(int host, bool up);
    const std::string& error() const { return error_; }

  private:
    std::string tag_, serverNs_;
    std::vector<std::string> hostNs_;
    std::string error_;
};

// Runs fn on a thread of its own that has entered the named network namespace ("" = stays): sockets it
// opens live there. Returns when fn has returned.
void InNetns(const std::string& ns, const std::function<void()>& fn);

}  // namespace sandock::test
