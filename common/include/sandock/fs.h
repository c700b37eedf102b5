// The file primitives: tests, reads, atomic replacements, copies, moves, removals and listings.
//
// Errors are values, one kind for the whole I/O layer (sandock/io_result.h): a function that can fail
// returns an `IoStatus`, or an `IoResult<T>` when it returns data, which carries the cause as "step:
// reason" (for example "rename: Permission denied") and the errno behind it. errno itself is not to be
// read after the call. Callers name the file in their own message. Two kinds of function keep a plain
// answer: the predicates (IsDirectory, Exists, FileSize ...), which answer a question rather than fail,
// and the descriptor loops WriteAll and ReadUpTo (their comments say why).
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

#include "sandock/io_result.h"

namespace sandock {

// Reads a whole file.
IoResult<std::string> ReadWholeFile(const std::string& path);
// Writes bytes to a file without ever leaving it truncated: a temporary file ".NAME.XXXXXX" in the same
// directory (swept at start-up when a kill leaves it), flushed, then renamed over the target. The
// replaced file's permissions are kept. A symlink at path is replaced, never followed: the right form
// for directories that others can write into.
IoStatus WriteFileReplacing(const std::string& path, std::string_view bytes);
// The same for a profile and the files beside it that the user may have linked elsewhere: a symlink is
// resolved first and the temporary file is written beside its target, so the link stays a link.
IoStatus WriteProfileFile(const std::string& path, std::string_view bytes);
// The final target of a chain of symlinks (the path itself when it is no link); relative links are
// taken from the link's own directory. The target need not exist.
std::string ResolveFileLinks(const std::string& path);

// Writes all bytes to a descriptor, retrying after signals. False (errno set) when a write fails.
// A flag, not an IoStatus: the crash handler writes its report with it, where only async-signal-safe,
// allocation-free code may run.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);
// Appends what a descriptor delivers up to its end, retrying after signals. On failure ("read: reason")
// what was read until then is kept.
IoStatus ReadAll(int fd, std::string& bytes);
// Up to size bytes from a descriptor (fewer only at its end or on an error), retrying after signals.
// A plain answer: it probes a file's head, where a read error means the same as the end of the file.
std::string ReadUpTo(int fd, size_t size);

// The one way a file is published whole or not at all: a temporary file made exclusively from
// tempTemplate (beside the target, ending in "XXXXXX"), filled, flushed to disk (see `flush`), given
// its mode and renamed over the target (replacing a link, never following it). On failure the temporary file
// is removed and the target is untouched.
struct ReplaceOptions {
    std::string tempTemplate;
    // The new file's permissions; empty: those of the file replaced (a new one: 0666 less the umask).
    std::optional<unsigned> mode = 0644;
    // false: the data is not flushed per file, because the caller flushes the whole file system itself
    // (one syncfs after a batch of files) before it relies on the file.
    bool flush = true;
};
// Writes the content into the open temporary file.
using FileFiller = std::function<IoStatus(int fd)>;
// The filler that writes these bytes (which must outlive the ReplaceFile call); "write: reason" on failure.
FileFiller FillWith(std::string_view bytes);
IoStatus ReplaceFile(const std::string& to, const ReplaceOptions& options, const FileFiller& fill);
// dir of path + prefix + "XXXXXX": a template for ReplaceFile.
std::string TempPathBeside(const std::string& path, std::string_view prefix);

// The text after the last "." of the file-name part of a path; empty when the name has no ".".
std::string Extension(std::string_view path);
// "." + extension, or "" for an empty extension.
inline std::string Dotted(std::string_view extension) {
    return extension.empty() ? std::string() : "." + std::string(extension);
}

// The predicates answer a question and do not fail: what cannot be examined answers no (-1, empty).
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

// Opens for reading a file that someone else may have put in place (a result file, the archive beside
// it): a regular file with one link, never through a symbolic link, and without waiting on a FIFO planted
// under its name (the descriptor stays non-blocking, which a regular file ignores). The descriptor, which
// the caller closes, or the cause: "a symbolic link" (errno ELOOP), "not a regular file" (EINVAL), "a
// file with more than one link" (EMLINK), or errno's text of the failed open (ENOENT: nothing there).
IoResult<int> OpenSingleLinkFile(const std::string& path);

// Byte copy; the target is replaced. The data is flushed to disk before success is reported.
IoStatus CopyFile(const std::string& from, const std::string& to);
// Copies into a directory the guest can write to: the target name is removed first and the copy is
// created exclusively (never through a link planted under that name). The copy must reach the source's
// full size; on failure nothing is left under the target name. With noFollow the source itself must
// not be a link.
IoStatus CopyFileExclusive(const std::string& from, const std::string& to, bool noFollow);
// Publishes bytes under `to` by a temporary file beside it and a rename, so that a reader never sees a
// partial file. The temporary name is kCopyTempPrefix + six characters.
inline constexpr const char* kCopyTempPrefix = ".sandock-copy.";
IoStatus WriteFileAtomic(const std::string& to, std::string_view bytes);
// Removes a directory entry without following links: a folder with all it holds. Success when nothing is
// left under the name.
IoStatus RemoveTree(const std::string& path);
// Moves a file: rename where possible, else a flushed copy followed by deleting the source. On failure
// the source stays where it was.
IoStatus MoveFile(const std::string& from, const std::string& to);
// Moves a file without ever replacing an entry under `to`: a rename that refuses an existing target
// (link + unlink where the file system lacks that rename), or, on another file system, an exclusive
// flushed copy (never through a link) and then deleting the source. The source itself is moved as it
// is, a link as a link. On failure the source stays; an existing target gives the cause "exists" with
// errno EEXIST.
IoStatus MoveFileNoReplace(const std::string& from, const std::string& to);
// Creates or truncates the file and writes the text.
IoStatus WriteTextFile(const std::string& path, std::string_view text);
// Removes a file (not a folder). Success when it is gone, also when it was not there.
IoStatus RemoveFile(const std::string& path);
// Names (not paths) of the entries of a directory, sorted; "." and ".." left out. A failure when the
// directory cannot be read.
IoResult<std::vector<std::string>> ListDirectory(const std::string& dir);

}  // namespace sandock
