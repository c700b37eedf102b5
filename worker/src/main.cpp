// sandock-cpr: the Researcher's console worker that performs an analysis run for one profile.
#include "sandock/worker/worker.h"

int main(int argc, char** argv) {
    return sandock::worker::WorkerMain(argc, argv);
}
