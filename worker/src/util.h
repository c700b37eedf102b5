// Small helpers of the worker: text handling, file tests and moves, MD5 digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/text.h"

namespace sandock::worker {

// Blanks (and tabs) removed at both ends.
std::string TrimBlanks(std::string_view text);

// The text after the last "." of the file-name part of a path; empty when the name has no ".".
std::string Extension(std::string_view path);
// "." + extension, or "" for an empty extension.
inline std::string Dotted(std::string_view extension) {
    return extension.empty() ? std::string() : "." + std::string(extension);
}

// MD5 of a file's content as 32 lower-case hex digits; "" when the file cannot be read (the reason in
// *error). With noFollow a final symbolic link is not followed (the open fails).
std::string Md5OfFile(const std::string& path, std::string* error = nullptr, bool noFollow = false);
std::string Md5OfBytes(std::string_view bytes);

bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);
// -1 when the file does not exist (or is not a regular file).
int64_t FileSize(const std::string& path);
// A marker counts only when it is a regular file (not a link the guest planted) that holds something.
bool MarkerPresent(const std::string& path);
// lstat: a regular file, not a link to one.
bool IsRegularFile(const std::string& path);

// Byte copy; the target is replaced. The data is flushed to disk before success is reported.
bool CopyFile(const std::string& from, const std::string& to);
// Copies into a directory the guest can write to: the target name is removed first and the copy is
// created exclusively (never through a link planted under that name). The copy must reach the source's
// full size; on failure nothing is left under the target name. With noFollow the source itself must
// not be a link. `error` gets the reason.
bool CopyFileExclusive(const std::string& from, const std::string& to, std::string* error, bool noFollow);
// Publishes a copy under `to` by a temporary file beside it and a rename, so that a reader never sees
// a partial file. The temporary name is ".sandock-copy." + six characters.
bool CopyFileAtomic(const std::string& from, const std::string& to, std::string* error);
inline constexpr const char* kCopyTempPrefix = ".sandock-copy.";
// Removes a directory entry without following links: a folder with all it holds.
bool RemoveTree(const std::string& path);
// True when the text holds a control character (below 0x20, or 0x7f).
bool HasControlCharacters(std::string_view text);
// Moves a file: rename where possible, else a flushed copy followed by deleting the source. On failure
// the source stays where it was. `error` gets the reason.
bool MoveFile(const std::string& from, const std::string& to, std::string* error = nullptr);
bool WriteTextFile(const std::string& path, std::string_view text);
void RemoveFile(const std::string& path);
// Names (not paths) of the entries of a directory, sorted; "." and ".." left out.
std::vector<std::string> ListDirectory(const std::string& dir);

}  // namespace sandock::worker
