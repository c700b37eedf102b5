// Whether the Researcher reaches the public Internet: one HTTP HEAD request for "/" to the probe host.
#pragma once

#include <string>

namespace sandock {

// The probe host: the environment variable SANDOCK_PROBE_HOST when set, else kDefaultProbeHost.
// "host" or "host:port" (port 80 when not given).
inline constexpr const char* kDefaultProbeHost = "example.com";
std::string ProbeHost();

// True when any reply header arrives. Connecting, sending and receiving may each take at most
// timeoutSeconds.
bool OnlineCheck(const std::string& probeHost, int timeoutSeconds = 30);
inline bool OnlineCheck() {
    return OnlineCheck(ProbeHost());
}

}  // namespace sandock
