#!/bin/sh
# Near-instant start command for the benchmark: the simulated Proband runs in the background, so the
# worker's own costs around the VM cycle are not hidden behind the fake VM tool's interpreter start.
setsid /usr/bin/python3 "$BENCH_PROBAND" "$PWD" "$FAKE_VBOX_DIR" 1 </dev/null >/dev/null 2>&1 &
