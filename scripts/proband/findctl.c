/* Reports where controls of a top-level window are on the (virtual) screen, so that the arming script
 * can click them as a person would. Runs inside the Wine session of the Proband.
 *
 * Usage: findctl.exe TITLE CONTROL [CONTROL ...]
 * CONTROL is "password" (the edit field that hides what is typed), "=TEXT" (the control showing exactly
 * TEXT, a button's caption say) or "#ID" (the control id). Controls are searched among all descendants
 * of the window, so controls inside frames count too.
 * Prints one line "X Y LENGTH" per control (its centre in screen coordinates and the length of its
 * text, which tells whether typing into a field arrived), in argument order, and exits 0; exits 1 when
 * the window or one of the controls is not there (yet). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

struct Search {
    const char* what;
    HWND found;
};

static BOOL CALLBACK Visit(HWND child, LPARAM param) {
    struct Search* s = (struct Search*)param;
    if (!IsWindowVisible(child)) return TRUE;
    int match = 0;
    if (strcmp(s->what, "password") == 0) {
        char cls[32];
        GetClassNameA(child, cls, sizeof(cls));
        match = _stricmp(cls, "Edit") == 0 && (GetWindowLongA(child, GWL_STYLE) & ES_PASSWORD);
    } else if (s->what[0] == '=') {
        char text[256];
        GetWindowTextA(child, text, sizeof(text));
        match = strcmp(text, s->what + 1) == 0;
    } else if (s->what[0] == '#') {
        match = GetDlgCtrlID(child) == atoi(s->what + 1);
    }
    if (!match) return TRUE;
    s->found = child;
    return FALSE;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: findctl.exe TITLE CONTROL [CONTROL ...]\n");
        return 2;
    }
    HWND window = FindWindowA(NULL, argv[1]);
    if (!window || !IsWindowVisible(window)) return 1;
    for (int i = 2; i < argc; ++i) {
        struct Search s = {argv[i], NULL};
        EnumChildWindows(window, Visit, (LPARAM)&s);
        RECT r;
        if (!s.found || !GetWindowRect(s.found, &r)) return 1;
        const LRESULT length = SendMessageA(s.found, WM_GETTEXTLENGTH, 0, 0);
        printf("%ld %ld %ld\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2, (long)length);
    }
    return 0;
}
