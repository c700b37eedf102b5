/*
 * Tells whether a worker for a given profile is already serving. It first tries a loopback TCP
 * connect on the given port, and only if that succeeds does it check that the first line of the
 * instance file in the profile directory equals the profile name.
 */
#include "sandock/gui/worker_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "sandock/process.h"

namespace sandock::gui {

int InstancePort() {
    if (const char* env = std::getenv("SANDOCK_INSTANCE_PORT")) {
        int port = std::atoi(env);
        // A value outside 1..65535, or text atoi cannot read (giving 0), falls back to
        // kInstancePort; e.g. "70000" yields the default.
        if (port > 0 && port < 65536) return port;
    }
    return kInstancePort;
}

bool IsWorkerRunning(const std::string& profileDirectory, const std::string& profile, int port,
                     const std::string& instanceFile) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Closed at once because only the success of the connect is used.
    close(fd);  // nothing is sent or received
    if (rc != 0) return false;

    std::ifstream in(profileDirectory + instanceFile, std::ios::binary);
    if (!in) return false;
    std::string first;
    if (!std::getline(in, first)) return false;
    // Drops a trailing carriage return so a file written with CRLF line endings still matches the
    // profile name.
    if (!first.empty() && first.back() == '\r') first.pop_back();
    return first == profile;
}

std::string OwnDirectory() {
    const std::string dir = ProgramDirectory();
    return dir.empty() ? "./" : dir;
}

}  // namespace sandock::gui
