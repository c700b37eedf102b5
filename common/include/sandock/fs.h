// The file primitives: tests, reads, atomic replacements, copies, moves, removals and listings.
//
// Errors are values. A function that can fail returns a flag (or an empty optional) and, where the caller
// has to say why, takes `std::string* error` (optional: nullptr when the caller does not ask), which
// receives the cause as "step: reason" (for example "rename: Permission denied"). errno is left as the
// failing call set it. Callers name the file in their own message.
//
// ReadWholeFile, WriteFileReplacing, WriteProfileFile and ResolveFileLinks are portable (file_io.cpp, in
// the portable library the agent links too); everything else is Linux only (file_io.cpp and fs.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandock {

// Reads a whole file. False when it cannot be opened or read.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& bytes);
// Writes bytes to a file without ever leaving it truncated: a temporary file ".NAME.XXXXXX" in the same
// directory (swept at start-up when a kill leaves it), flushed, then renamed over the target. The
// replaced file's permissions are kept. A symlink at path is replaced, never followed: the right form
// for directories that others can write into.
[[nodiscard]] bool WriteFileReplacing(const std::string& path, std::string_view bytes,
                                      std::string* error = nullptr);
// The same for a profile and the files beside it that the user may have linked elsewhere: a symlink is
// resolved first and the temporary file is written beside its target, so the link stays a link.
[[nodiscard]] bool WriteProfileFile(const std::string& path, std::string_view bytes,
                                    std::string* error = nullptr);
// The final target of a chain of symlinks (the path itself when it is no link); relative links are
// taken from the link's own directory. The target need not exist.
std::string ResolveFileLinks(const std::string& path);

// Writes all bytes to a descriptor, retrying after signals. False (errno set) when a write fails.
// Async-signal-safe.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);
// Appends what a descriptor delivers up to its end, retrying after signals. False (errno set) when a read
// fails; what was read until then is kept.
[[nodiscard]] bool ReadAll(int fd, std::string& bytes);
// Up to size bytes from a descriptor (fewer only at its end or on an error), retrying after signals.
std::string ReadUpTo(int fd, size_t size);

// The one way a file is published whole or not at all: a temporary file made exclusively from
// tempTemplate (beside the target, ending in "XXXXXX"), filled, flushed to disk, given its mode and
// renamed over the target (replacing a link, never following it). On failure the temporary file is
// removed and the target is untouched.
struct ReplaceOptions {
    std::string tempTemplate;
    // The new file's permissions; empty: those of the file replaced (a new one: 0666 less the umask).
    std::optional<unsigned> mode = 0644;
};
// Writes the content into the open temporary file; false with *error ("step: reason") on failure.
using FileFiller = std::function<bool(int fd, std::string* error)>;
[[nodiscard]] bool ReplaceFile(const std::string& to, const ReplaceOptions& options, const FileFiller& fill,
                               std::string* error = nullptr);
// dir of path + prefix + "XXXXXX": a template for ReplaceFile.
std::string TempPathBeside(const std::string& path, std::string_view prefix);

bool IsDirectory(const std::string& path);
// Whether this process may make and remove entries in a directory (write and search permission, by the
// real user as access(2) judges it). False with errno set (ENOENT: it does not exist) otherwise.
bool DirectoryWritable(const std::string& dir);
bool Exists(const std::string& path);
// -1 when the file does not exist (or is not a regular file).
int64_t FileSize(const std::string& path);
// lstat: the time of the last change of the contents in nanoseconds since 1970; empty when it cannot be
// read.
std::optional<int64_t> ModificationTimeNs(const std::string& path);
// lstat: a regular file, not a link to one.
bool IsRegularFile(const std::string& path);
// stat: a regular file, or a link to one.
bool RegularFileExists(const std::string& path);

// Byte copy; the target is replaced. The data is flushed to disk before success is reported.
[[nodiscard]] bool CopyFile(const std::string& from, const std::string& to);
// Copies into a directory the guest can write to: the target name is removed first and the copy is
// created exclusively (never through a link planted under that name). The copy must reach the source's
// full size; on failure nothing is left under the target name. With noFollow the source itself must
// not be a link. `error` gets the reason.
[[nodiscard]] bool CopyFileExclusive(const std::string& from, const std::string& to, std::string* error,
                                     bool noFollow);
// Publishes bytes under `to` by a temporary file beside it and a rename, so that a reader never sees a
// partial file. The temporary name is kCopyTempPrefix + six characters.
inline constexpr const char* kCopyTempPrefix = ".sandock-copy.";
[[nodiscard]] bool WriteFileAtomic(const std::string& to, std::string_view bytes, std::string* error);
// Removes a directory entry without following links: a folder with all it holds. True when nothing is
// left under the name; `error` gets the reason otherwise.
[[nodiscard]] bool RemoveTree(const std::string& path, std::string* error = nullptr);
// Moves a file: rename where possible, else a flushed copy followed by deleting the source. On failure
// the source stays where it was. `error` gets the reason.
[[nodiscard]] bool MoveFile(const std::string& from, const std::string& to, std::string* error = nullptr);
// Moves a file without ever replacing an entry under `to`: a rename that refuses an existing target
// (link + unlink where the file system lacks that rename), or, on another file system, an exclusive
// flushed copy (never through a link) and then deleting the source. The source itself is moved as it
// is, a link as a link. On failure the source stays; an existing target gives errno EEXIST and the
// error "exists". `error` gets the reason.
[[nodiscard]] bool MoveFileNoReplace(const std::string& from, const std::string& to,
                                     std::string* error = nullptr);
// Creates or truncates the file and writes the text. `error` gets the reason.
[[nodiscard]] bool WriteTextFile(const std::string& path, std::string_view text,
                                 std::string* error = nullptr);
// Removes a file (not a folder). True when it is gone, also when it was not there; `error` gets the
// reason otherwise.
[[nodiscard]] bool RemoveFile(const std::string& path, std::string* error = nullptr);
// Names (not paths) of the entries of a directory, sorted; "." and ".." left out. Empty, and `error` set,
// when the directory cannot be read.
std::vector<std::string> ListDirectory(const std::string& dir, std::string* error = nullptr);

}  // namespace sandock
