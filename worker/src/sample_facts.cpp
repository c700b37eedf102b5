/*
 * Caches each sample's md5 and file-tool output lines, keyed by path, device, inode, size and
 * modification time, so an unchanged file is not read or re-inspected twice. Type fills the md5
 * and hands TypeSample a callback that answers from the cache or runs the tool and stores its
 * line.
 */
#include "sandock/worker/sample_facts.h"

#include <sys/stat.h>

#include "sandock/process.h"
#include "sandock/worker/listing.h"
#include "sandock/worker/util.h"

namespace sandock::worker {

std::optional<Typing> SampleFactsCache::Type(const std::string& path, bool noFollow, std::string* md5) {
    struct stat st {};
    SampleKey key;
    if (::stat(path.c_str(), &st) == 0) {
        key = SampleKey{path, st.st_dev, st.st_ino, st.st_size,
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    auto known = facts_.find(key);
    if (known == facts_.end()) {
        SampleFacts facts;
        IoResult<std::string> md5 = Md5OfFile(path, noFollow);
        if (!md5) {
            log_.Log("Sample could not be read (" + md5.cause() + "), skipped: " + Printable(path));
            return std::nullopt;
        }
        facts.md5 = *std::move(md5);
        // Only a successful md5 is stored; a read failure is tried again on the next call.
        known = facts_.insert_or_assign(key, std::move(facts)).first;
    }
    SampleFacts& facts = known->second;
    *md5 = facts.md5;
    return TypeSample(s_.types, path, Extension(path),
                      [this, &facts](const std::string& tool, const std::string& p, std::string& line) {
                          auto it = facts.toolLines.find(tool);
                          if (it != facts.toolLines.end()) {
                              line = it->second;
                              return true;
                          }
                          // A tool that could not start is not cached and is run again next time.
                          if (!RunFileTool(tool, p, line)) return false;
                          facts.toolLines[tool] = line;
                          return true;
                      });
}

bool SampleFactsCache::RunFileTool(const std::string& tool, const std::string& path, std::string& line) {
    SpawnOptions options;
    options.captureStdout = true;
    // The sample path is one argument of its own; no shell sees it.
    auto child = Spawn({tool, path}, options);
    if (!child) {
        log_.ReportMissingTool(tool, "File-Tool \"" + tool + "\" could not be started (" + child.cause() +
                                         ")! ... Description left empty.");
        return false;
    }
    LineReader reader(child->stdoutFd());
    // Only the first line is kept, or an empty one if none came. stdout is closed before the wait,
    // so a tool writing more is not left blocked on a full pipe.
    if (!reader.Next(port_, line)) line.clear();
    child->CloseStdout();
    port_.WaitChild(*child);
    // Returns true whatever the tool's exit status; the line read stands.
    return true;
}

}  // namespace sandock::worker
