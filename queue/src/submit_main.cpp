/*
 * Entry point of sandock-submit, handing SubmitMain the arguments and standard streams.
 */
#include <cstdio>

#include "sandock/queue/submit.h"

int main(int argc, char** argv) {
    return sandock::queue::SubmitMain(argc, argv, stdout, stderr);
}
