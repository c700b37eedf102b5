// File-system helpers of the Linux programs: tests, copies, moves and removals. Failures are values; the
// callers name the file and the cause in their own messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandock {

bool IsDirectory(const std::string& path);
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
// Publishes a copy under `to` by a temporary file beside it and a rename, so that a reader never sees
// a partial file. The temporary name is ".sandock-copy." + six characters.
[[nodiscard]] bool CopyFileAtomic(const std::string& from, const std::string& to, std::string* error);
inline constexpr const char* kCopyTempPrefix = ".sandock-copy.";
// The same for bytes held in memory.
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
// Writes all bytes to a descriptor, retrying after signals. False (errno set) when a write fails.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);
// Names (not paths) of the entries of a directory, sorted; "." and ".." left out.
std::vector<std::string> ListDirectory(const std::string& dir);

}  // namespace sandock
