// The single-instance guard: the listening InstancePort and the InstanceFile, and the worker's waits,
// which keep the port answering while the worker sleeps or waits for a child.
#pragma once

#include <string>

#include "sandock/process.h"
#include "sandock/worker_instance.h"

namespace sandock::worker {

inline constexpr int kInstanceBacklog = 100;

// ProfileDirectory + the instance's file name ("sandock-cpr.ins" on the default port).
std::string InstanceFilePath(const WorkerInstance& instance);

class InstancePort {
  public:
    InstancePort() = default;
    ~InstancePort() { Close(); }
    InstancePort(const InstancePort&) = delete;
    InstancePort& operator=(const InstancePort&) = delete;

    // Listens on 127.0.0.1 only: the GUI connects there, and nothing on the guest's network has any
    // business with it. False when the port is taken (another worker runs).
    [[nodiscard]] bool Listen(int port);
    void Close();
    // Accepts and closes every pending connection. A listener that never accepts fills its backlog
    // and later probes would stall in connect, so every wait of the worker calls this.
    void Drain();

    // Sleeps for ms milliseconds, answering the port meanwhile.
    void Sleep(int ms);
    // Waits until the child has ended (without limit), answering the port meanwhile.
    int WaitChild(Child& child);
    // Waits until fd is readable (or hung up), answering the port meanwhile.
    void WaitReadable(int fd);
    // The same for at most ms milliseconds.
    void WaitReadableFor(int fd, int ms);

  private:
    int fd_ = -1;
};

}  // namespace sandock::worker
