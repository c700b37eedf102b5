// sandock-web's command line and run: the whole program, for main and the tests that start it.
#pragma once

namespace sandock::web {

// Exit status: 0 stopped by SIGTERM or SIGINT, 1 cannot serve, 2 wrong usage.
int WebMain(int argc, char** argv);

}  // namespace sandock::web
