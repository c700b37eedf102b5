#include "sandock/worker/stop_signal.h"

#include <signal.h>

namespace sandock::worker {

namespace {
volatile sig_atomic_t received = 0;

void NoteStop(int signal) {
    if (received == 0) received = signal;
}
}  // namespace

void InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = NoteStop;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait in poll() returns at once and the stop is seen without a second's delay.
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int StopSignalReceived() {
    return received;
}

std::string StopSignalName(int signal) {
    if (signal == SIGTERM) return "SIGTERM";
    if (signal == SIGINT) return "SIGINT";
    return "signal " + std::to_string(signal);
}

}  // namespace sandock::worker
