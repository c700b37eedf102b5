// sandock-profile-tool: creates and edits profiles from scripts (the demo and the whole-system test),
// through the same shared modules the worker and the GUI use.
//
//   create PROFILE                       the built-in default profile, when the file does not exist
//   set PROFILE GROUP KEY VALUE          writes one key (the first key line of that name)
//   drop PROFILE GROUP KEY [TEXT]        removes every line of KEY in GROUP (only those whose value
//                                        contains TEXT, when given)
//   add PROFILE GROUP KEY VALUE          appends a key line (keys that occur several times)
//   get PROFILE GROUP KEY                prints the value
//   status PROFILE KEY VALUE             WriteStatus under the profile lock (quit, actual, last, ...)
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/fs.h"
#include "sandock/profile.h"
#include "sandock/profile_store.h"

namespace {

using sandock::Profile;

int Usage() {
    std::fputs(
        "usage: sandock-profile-tool create PROFILE\n"
        "       sandock-profile-tool set PROFILE GROUP KEY VALUE\n"
        "       sandock-profile-tool add PROFILE GROUP KEY VALUE\n"
        "       sandock-profile-tool drop PROFILE GROUP KEY [TEXT]\n"
        "       sandock-profile-tool get PROFILE GROUP KEY\n"
        "       sandock-profile-tool status PROFILE KEY VALUE\n",
        stderr);
    return 2;
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "sandock-profile-tool: %s\n", what.c_str());
    return 1;
}

bool Trimmed(std::string_view line, std::string_view& out) {
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) return false;
    const size_t e = line.find_last_not_of(" \t\r");
    out = line.substr(b, e - b + 1);
    return true;
}

// Removes key lines as text: the dialect module has no delete, and a line filter keeps every other byte
// of the file as it was.
int Drop(const std::string& path, std::string_view group, std::string_view key, std::string_view text) {
    const sandock::IoResult<std::string> read = sandock::ReadWholeFile(path);
    if (!read) return Fail("cannot read " + path);
    const std::string& bytes = *read;
    std::string out;
    std::string current;
    size_t pos = 0;
    int dropped = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        const size_t next = end == std::string::npos ? bytes.size() : end + 1;
        const std::string_view line(bytes.data() + pos, next - pos);
        std::string_view t;
        bool keep = true;
        if (Trimmed(line.substr(0, line.find('\n')), t)) {
            if (t.front() == '[' && t.back() == ']') {
                current = std::string(t.substr(1, t.size() - 2));
            } else if (sandock::EqualsIgnoreCase(current, group)) {
                const size_t eq = t.find('=');
                std::string_view name, value;
                if (eq != std::string_view::npos && Trimmed(t.substr(0, eq), name) &&
                    sandock::EqualsIgnoreCase(name, key)) {
                    if (!Trimmed(t.substr(eq + 1), value)) value = {};
                    if (text.empty() || value.find(text) != std::string_view::npos) keep = false;
                }
            }
        }
        if (keep)
            out.append(line);
        else
            ++dropped;
        pos = next;
    }
    if (dropped == 0) return 0;
    return sandock::WriteFileReplacing(path, out) ? 0 : Fail("cannot write " + path);
}

int Status(const std::string& path, const std::string& key, const std::string& value) {
    sandock::StatusUpdate u;
    const int64_t number = sandock::ParseProfileNumber(value);
    if (key == "quit")
        u.quit = number;
    else if (key == "progressmax")
        u.progressmax = number;
    else if (key == "progressact")
        u.progressact = number;
    else if (key == "starttime")
        u.starttime = number;
    else if (key == "actual")
        u.actual = value;
    else if (key == "last")
        u.last = value;
    else if (key == "suffix")
        u.suffix = value;
    else if (key == "type")
        u.type = value;
    else
        return Fail("unknown status key " + key);
    return sandock::WriteStatus(path, u) ? 0 : Fail("WriteStatus failed for " + path);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() < 2) return Usage();
    const std::string& cmd = a[0];
    const std::string& path = a[1];

    if (cmd == "create" && a.size() == 2)
        return sandock::CreateDefaultProfile(path) ? 0 : Fail("cannot create " + path);
    if (cmd == "status" && a.size() == 4) return Status(path, a[2], a[3]);
    if (cmd == "drop" && (a.size() == 4 || a.size() == 5))
        return Drop(path, a[2], a[3], a.size() == 5 ? std::string_view(a[4]) : std::string_view());

    Profile p;
    if (!p.Open(path)) return Fail("cannot read " + path);
    if (cmd == "get" && a.size() == 4) {
        if (!p.SelectGroup(a[2]) || !p.HasKey(a[3])) return Fail("no key " + a[2] + "/" + a[3]);
        std::printf("%s\n", p.ReadText(a[3], "").c_str());
        return 0;
    }
    if ((cmd == "set" || cmd == "add") && a.size() == 5) {
        p.SelectGroup(a[2]);
        if (cmd == "set")
            p.WriteText(a[3], a[4]);
        else
            p.AppendText(a[3], a[4]);
        return p.Close() ? 0 : Fail("cannot write " + path);
    }
    return Usage();
}
