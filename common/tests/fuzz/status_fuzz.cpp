// WriteStatus on any profile bytes with any arguments: the bytes before the status tail (and any group
// after it) stay as they were, and ReadStatus then sees exactly what was written. The real files are
// used, in a private directory (on tmpfs when there is one, so the fsync of each rewrite is cheap).
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sandock/fs.h"
#include "sandock/profile.h"
#include "sandock/profile_store.h"

namespace {

std::string Trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The private directory, removed with everything in it when the fuzzer ends.
struct WorkDir {
    std::string dir;
    WorkDir() {
        char shm[] = "/dev/shm/sandock-fuzz.XXXXXX";
        char tmp[] = "/tmp/sandock-fuzz.XXXXXX";
        const char* made = mkdtemp(shm);
        if (!made) made = mkdtemp(tmp);
        if (!made) std::abort();
        dir = made;
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const std::string& ProfilePath() {
    static const WorkDir work;
    static const std::string path = work.dir + "/p.pref";
    return path;
}

bool ReadBack(const std::string& path, std::string& bytes) {
    sandock::IoResult<std::string> read = sandock::ReadWholeFile(path);
    if (!read) return false;
    bytes = *std::move(read);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t given = in.ConsumeIntegral<uint8_t>();
    sandock::StatusUpdate u;
    if (given & 1) u.quit = in.ConsumeIntegral<int64_t>();
    if (given & 2) u.progressmax = in.ConsumeIntegral<int64_t>();
    if (given & 4) u.progressact = in.ConsumeIntegral<int64_t>();
    if (given & 8) u.starttime = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int64_t>();
    if (given & 16) u.actual = in.ConsumeRandomLengthString(64);
    if (given & 32) u.last = in.ConsumeRandomLengthString(64);
    if (given & 64) u.suffix = in.ConsumeRandomLengthString(16);
    if (given & 128) u.type = in.ConsumeRandomLengthString(16);
    const std::string original = in.ConsumeRemainingBytesAsString();

    const std::string& path = ProfilePath();
    if (!sandock::WriteFileReplacing(path, original)) std::abort();
    sandock::Profile before;
    before.OpenText(original);
    before.SelectGroup("status");
    const int64_t oldStart = before.ReadNumber("starttime", 0);

    bool lineEnd = false;
    for (const auto* t : {&u.actual, &u.last, &u.suffix, &u.type})
        if (*t && (*t)->find_first_of("\r\n") != std::string::npos) lineEnd = true;
    const bool ok = static_cast<bool>(sandock::WriteStatus(path, u));
    std::string after;
    if (!ReadBack(path, after)) std::abort();
    if (lineEnd) {
        // Refused whole: nothing written.
        if (ok || after != original) std::abort();
        return 0;
    }
    if (!ok) std::abort();

    // The bytes before the tail, and the groups after it, are unchanged.
    sandock::GroupSpan span;
    if (sandock::FindGroupSpan(original, "status", span)) {
        if (after.compare(0, span.bodyBegin, original, 0, span.bodyBegin) != 0) std::abort();
        const std::string rest = original.substr(span.bodyEnd);
        if (after.size() < rest.size() || after.compare(after.size() - rest.size(), rest.size(), rest) != 0)
            std::abort();
    } else if (after.compare(0, original.size(), original) != 0) {
        std::abort();
    }

    // ReadStatus sees what was written.
    auto st = sandock::ReadStatus(path);
    if (!st) std::abort();
    if (u.actual && st->actual != Trimmed(*u.actual)) std::abort();
    if (u.last && st->last != Trimmed(*u.last)) std::abort();
    if (u.suffix && st->suffix != Trimmed(*u.suffix)) std::abort();
    if (u.type && st->type != Trimmed(*u.type)) std::abort();
    if (u.quit && st->quit != *u.quit) std::abort();
    if (u.progressmax && st->progressmax != *u.progressmax) std::abort();
    if (u.progressact && st->progressact != *u.progressact) std::abort();
    if (u.starttime) {
        const int64_t expected = (*u.starttime == 0 || oldStart == 0) ? *u.starttime : oldStart;
        if (st->starttime != expected) std::abort();
    }
    return 0;
}
