// Test support: a small stand-in for the Windows command-line FTP client, for Wine, which has none.
//
// Understands what the agent relies on: "-s:FILE" (commands read from FILE), "open HOST [PORT]" followed
// by the user name and password lines, "binary"/"ascii", "get", "put", "cd", "delete", "close", "bye"/
// "quit". Transfers use passive mode. The transcript on standard output looks like the Windows client's:
// commands echoed after "ftp> ", server replies as received, the answers to the login prompts not shown.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One control connection: its socket, received bytes not yet used as whole lines, and the host
// name used in the "Already connected" message.
struct Connection {
    SOCKET control = INVALID_SOCKET;
    std::string buffer;
    std::string host;
};

// Tries each address getaddrinfo returns until one connects. The result is INVALID_SOCKET if the
// name does not resolve or no address accepts.
SOCKET ConnectTo(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return INVALID_SOCKET;
    SOCKET s = INVALID_SOCKET;
    for (addrinfo* a = found; a; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) continue;
        DWORD timeout = 30000;  // a stalled server must not hang the caller forever
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
        if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) break;
        closesocket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(found);
    return s;
}

// Hands out one buffered line without its LF and a trailing CR, reading more in 1024-byte chunks
// when no whole line is buffered. Returns false on close, error or the 30-second timeout.
bool ReadLine(Connection& c, std::string& line) {
    for (;;) {
        const size_t nl = c.buffer.find('\n');
        if (nl != std::string::npos) {
            line = c.buffer.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            c.buffer.erase(0, nl + 1);
            return true;
        }
        char chunk[1024];
        const int n = recv(c.control, chunk, sizeof(chunk), 0);
        if (n <= 0) return false;
        c.buffer.append(chunk, static_cast<size_t>(n));
    }
}

// Reads one (possibly multi-line) reply, prints it, returns its code (0 when the connection broke).
int ReadReply(Connection& c, std::string* text = nullptr) {
    std::string line;
    if (!ReadLine(c, line)) return 0;
    std::cout << line << "\n";
    if (text) *text = line;
    // A multi-line reply such as "230-Welcome" goes on until a line that starts with the same code
    // and a blank, such as "230 OK".
    if (line.size() >= 4 && line[3] == '-') {
        const std::string end = line.substr(0, 3) + " ";
        while (ReadLine(c, line)) {
            std::cout << line << "\n";
            if (line.compare(0, 4, end) == 0) break;
        }
    }
    // The code comes from the last line read; a line shorter than three characters gives 0.
    return line.size() >= 3 ? std::atoi(line.substr(0, 3).c_str()) : 0;
}

int Command(Connection& c, const std::string& command, std::string* text = nullptr) {
    const std::string wire = command + "\r\n";
    // A partial send counts as a broken connection and gives 0.
    if (send(c.control, wire.data(), static_cast<int>(wire.size()), 0) != static_cast<int>(wire.size()))
        return 0;
    return ReadReply(c, text);
}

void Disconnect(Connection& c) {
    if (c.control != INVALID_SOCKET) closesocket(c.control);
    c.control = INVALID_SOCKET;
    c.buffer.clear();
}

// Opens the passive data connection.
SOCKET OpenData(Connection& c) {
    std::string reply;
    if (Command(c, "PASV", &reply) != 227) return INVALID_SOCKET;
    const size_t open = reply.find('(');
    unsigned h1, h2, h3, h4, p1, p2;
    if (open == std::string::npos ||
        std::sscanf(reply.c_str() + open + 1, "%u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return INVALID_SOCKET;
    const std::string host =
        std::to_string(h1) + "." + std::to_string(h2) + "." + std::to_string(h3) + "." + std::to_string(h4);
    return ConnectTo(host, std::to_string(p1 * 256 + p2));
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

void Get(Connection& c, const std::string& remote, const std::string& local) {
    SOCKET data = OpenData(c);
    if (data == INVALID_SOCKET) return;
    // The data connection is opened before RETR because the passive port is only known from the
    // PASV reply. Anything but a 1xx preliminary reply drops the transfer.
    const int code = Command(c, "RETR " + remote);
    if (code < 100 || code >= 200) {
        closesocket(data);
        return;
    }
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    // The data is still drained when the local file cannot be opened, so that the server's final
    // reply follows on the control connection.
    if (!out) std::cout << "Error opening local file " << local << ".\n";
    const DWORD started = GetTickCount();
    size_t total = 0;
    char chunk[65536];
    for (;;) {
        const int n = recv(data, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        if (out) out.write(chunk, n);
        total += static_cast<size_t>(n);
    }
    closesocket(data);
    out.close();
    ReadReply(c);
    // The unsigned DWORD difference stays correct across a GetTickCount wrap. At zero seconds the
    // rate shown is simply the total in kilobytes.
    const double seconds = (GetTickCount() - started) / 1000.0;
    std::printf("ftp: %zu bytes received in %.2fSeconds %.2fKbytes/sec.\n", total, seconds,
                seconds > 0 ? total / 1000.0 / seconds : total / 1000.0);
    std::fflush(stdout);
}

void Put(Connection& c, const std::string& local, const std::string& remote) {
    std::ifstream in(local, std::ios::binary);
    if (!in) {
        std::cout << "Error opening local file " << local << ".\n";
        return;
    }
    SOCKET data = OpenData(c);
    if (data == INVALID_SOCKET) return;
    const int code = Command(c, "STOR " + remote);
    if (code < 100 || code >= 200) {
        closesocket(data);
        return;
    }
    const DWORD started = GetTickCount();
    size_t total = 0;
    char chunk[65536];
    // The loop also runs for a last partial chunk, where read fails but gcount is still above
    // zero.
    while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) {
        const int n = static_cast<int>(in.gcount());
        if (send(data, chunk, n, 0) != n) break;
        total += static_cast<size_t>(n);
    }
    // Shutting down the send side tells the server the file has ended; only then does its final
    // reply come.
    shutdown(data, SD_SEND);
    closesocket(data);
    ReadReply(c);
    const double seconds = (GetTickCount() - started) / 1000.0;
    std::printf("ftp: %zu bytes sent in %.2fSeconds %.2fKbytes/sec.\n", total, seconds,
                seconds > 0 ? total / 1000.0 / seconds : total / 1000.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
    std::ifstream scriptFile;
    std::istream* input = &std::cin;
    std::string firstHost;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-s:", 0) == 0) {
            std::string name = arg.substr(3);
            // Quotes around the script name are removed before it is opened.
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
                name = name.substr(1, name.size() - 2);
            scriptFile.open(name, std::ios::binary);
            if (!scriptFile) {
                std::cerr << "Error opening script file " << name << ".\n";
                return 1;
            }
            input = &scriptFile;
        } else if (arg[0] != '-' && firstHost.empty()) {
            firstHost = arg;
        }
    }
    auto nextLine = [&](std::string& line) {
        if (!std::getline(*input, line)) return false;
        // Dropping the CR lets scripts written with CRLF line ends work.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };

    Connection c;
    auto open = [&](const std::vector<std::string>& words) {
        if (c.control != INVALID_SOCKET) {
            std::cout << "Already connected to " << c.host << ", use disconnect first.\n";
            return;
        }
        // "open" with no host tries the empty name, which fails and prints the connect message.
        const std::string host = words.size() > 1 ? words[1] : "";
        const std::string port = words.size() > 2 ? words[2] : "21";
        c.control = ConnectTo(host, port);
        if (c.control == INVALID_SOCKET) {
            std::cerr << "> ftp: connect :Connection refused\n";
            return;
        }
        c.host = host;
        std::cout << "Connected to " << host << ".\n";
        // Without the 220 greeting no login is attempted, but the connection stays open.
        if (ReadReply(c) != 220) return;
        std::cout << "User (" << host << ":(none)): \n";
        std::string user, password;
        // The user and password are taken from the next input lines, as the lines after open in
        // the agent's FTP script. They are read here and therefore never echoed as commands.
        nextLine(user);
        const int code = Command(c, "USER " + user);
        // The password line is only consumed when the server answers 331; otherwise that line is
        // later read as a command.
        if (code == 331) {
            std::cout << "Password:\n";
            nextLine(password);
            if (Command(c, "PASS " + password) != 230) std::cout << "Login failed.\n";
        }
        // The password is cleared from memory once it has been sent.
        SecureZeroMemory(password.data(), password.size());
    };

    if (!firstHost.empty()) open({"open", firstHost});
    std::string line;
    while (nextLine(line)) {
        const std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        std::string verb = words[0];
        for (char& ch : verb) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::cout << "ftp> " << line << "\n";
        if (verb == "open") {
            open(words);
            continue;
        }
        // bye and quit end the loop even when no connection is open.
        if (verb == "bye" || verb == "quit") {
            if (c.control != INVALID_SOCKET) Command(c, "QUIT");
            Disconnect(c);
            break;
        }
        if (c.control == INVALID_SOCKET) {
            std::cout << "Not connected.\n";
            continue;
        }
        if (verb == "close" || verb == "disconnect") {
            Command(c, "QUIT");
            Disconnect(c);
        } else if (verb == "binary") {
            Command(c, "TYPE I");
        } else if (verb == "ascii") {
            Command(c, "TYPE A");
        } else if (verb == "get" && words.size() > 1) {
            // Without a second word the remote name is also used as the local name; put works the
            // same way.
            Get(c, words[1], words.size() > 2 ? words[2] : words[1]);
        } else if (verb == "put" && words.size() > 1) {
            Put(c, words[1], words.size() > 2 ? words[2] : words[1]);
        } else if (verb == "cd" && words.size() > 1) {
            Command(c, "CWD " + words[1]);
        } else if (verb == "delete" && words.size() > 1) {
            Command(c, "DELE " + words[1]);
        } else {
            std::cout << "Invalid command.\n";
        }
        std::cout.flush();
    }
    // Also reached at the end of input without bye, so the socket and Winsock are released either
    // way.
    Disconnect(c);
    WSACleanup();
    return 0;
}
