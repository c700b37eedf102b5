// sandock-submit: puts sample files into a shared sample queue by hand, and shows the queue's state.
#pragma once

#include <cstdio>

namespace sandock::queue {

// The whole program; returns the exit status (0 every file queued or already known, 1 some file not
// queued, 2 wrong usage or a queue that cannot be used).
int SubmitMain(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace sandock::queue
