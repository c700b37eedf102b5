/*
 * Hands the command line and standard streams to SubmitMain and returns its status.
 */
#include <cstdio>

#include "sandock/worker/submit.h"

int main(int argc, char** argv) {
    return sandock::worker::SubmitMain(argc, argv, stdout, stderr);
}
