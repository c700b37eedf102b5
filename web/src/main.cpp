// sandock-web QUEUE RESULTS_DIR [--listen ADDR:PORT] ...: the HTTP API of a Sandock host or fleet.
#include "sandock/web/main.h"

int main(int argc, char** argv) {
    return sandock::web::WebMain(argc, argv);
}
