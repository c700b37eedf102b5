// "sleep.exe SECONDS": waits that many seconds. No argument, or no number, returns at once.
#include <windows.h>

#include "sandock/agent/agent.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    uint64_t ms =
        sandock::agent::SleepMilliseconds(sandock::agent::CommandLineArgument(GetCommandLineA(), 1));
    while (ms > 0) {
        const DWORD step = ms > 0x7fffffffULL ? 0x7fffffffUL : static_cast<DWORD>(ms);
        Sleep(step);
        ms -= step;
    }
    return 0;
}
