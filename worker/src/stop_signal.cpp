#include "sandock/worker/stop_signal.h"

#include <signal.h>

namespace sandock::worker {

namespace {
volatile sig_atomic_t received = 0;

void NoteStop(int signal) {
    if (received == 0) received = signal;
}
}  // namespace

bool InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = NoteStop;
    sigemptyset(&action.sa_mask);
    // Nothing else happens in the handler: the worker's waits poll at least once a second and read the
    // flag with quit.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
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
