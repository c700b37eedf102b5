// Loopback helpers for the tests of the instance port.
#pragma once

namespace sandock::worker {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Connects to 127.0.0.1:port with a limit; true when the kernel accepted the connection in time.
bool Probe(int port, int timeoutMs);

}  // namespace sandock::worker
