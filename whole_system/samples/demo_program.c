/* A harmless demo sample: it does three things malware often does, so that an analysis has something
 * to show, and nothing else.
 *   1. writes a file into its temporary folder ("dropped.txt", brought back as a result);
 *   2. sets a value under the current user's Run key (pointing at a program that does not exist);
 *   3. resolves a host name of the reserved ".test" domain (RFC 6761), which never leaves the machine
 *      for a real server.
 * It reports each step on standard output and in a message box, which stays on the guest's screen
 * for the screenshot until the machine is reverted. */
// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#include <stdio.h>
#include <string.h>

static const char kRunValue[] = "SandockDemo";
static const char kRunData[] = "C:\\sandock-demo\\not-there.exe --harmless";
static const char kHostName[] = "update.sandock-demo.test";

int main(void) {
    char temp[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof(temp), temp);
    if (n == 0 || n > MAX_PATH - 16) strcpy(temp, ".\\");
    char path[MAX_PATH + 32];
    snprintf(path, sizeof(path), "%sdropped.txt", temp);
    FILE* f = fopen(path, "wb");
    if (f) {
        fputs("Written by the Sandock demo program. Harmless.\r\n", f);
        fclose(f);
        printf("wrote %s\n", path);
    } else {
        printf("could not write %s\n", path);
    }

    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, NULL, 0,
                        KEY_SET_VALUE, NULL, &key, NULL) == ERROR_SUCCESS) {
        LONG rc = RegSetValueExA(key, kRunValue, 0, REG_SZ, (const BYTE*)kRunData, sizeof(kRunData));
        RegCloseKey(key);
        printf("Run key value %s: %s\n", kRunValue, rc == ERROR_SUCCESS ? "set" : "not set");
    }

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) == 0) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        struct addrinfo* found = NULL;
        int rc = getaddrinfo(kHostName, "80", &hints, &found);
        printf("resolving %s: %s\n", kHostName, rc == 0 ? "found" : "not found");
        if (found) freeaddrinfo(found);
        WSACleanup();
    }

    MessageBoxA(NULL,
                "Sandock demo program ran: it wrote dropped.txt into its temp folder, set a Run key value "
                "and resolved a .test host name. Nothing else.",
                "Sandock demo sample", MB_OK | MB_ICONINFORMATION);
    return 0;
}
