/* Reports where the controls of a top-level window are on the (virtual) screen, so that the arming
 * script can click them as a person would. Runs inside the Wine session of the Proband.
 *
 * Usage: findctl.exe TITLE ID [ID ...]
 * Prints one line "ID X Y" per control (the centre of the control in screen coordinates) and exits 0;
 * exits 1 when the window or one of the controls is not there (yet). */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: findctl.exe TITLE ID [ID ...]\n");
        return 2;
    }
    HWND window = FindWindowA(NULL, argv[1]);
    if (!window || !IsWindowVisible(window)) return 1;
    for (int i = 2; i < argc; ++i) {
        const int id = atoi(argv[i]);
        HWND control = GetDlgItem(window, id);
        RECT r;
        if (!control || !GetWindowRect(control, &r)) return 1;
        printf("%d %ld %ld\n", id, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    return 0;
}
