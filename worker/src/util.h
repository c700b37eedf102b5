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

// MD5 of a file's content as 32 lower-case hex digits; "" when the file cannot be read.
std::string Md5OfFile(const std::string& path);
std::string Md5OfBytes(std::string_view bytes);

bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);
// -1 when the file does not exist (or is not a regular file).
int64_t FileSize(const std::string& path);
// A marker counts only when it holds something.
inline bool MarkerPresent(const std::string& path) {
    return FileSize(path) > 0;
}

// Byte copy; the target is replaced. The data is flushed to disk before success is reported.
bool CopyFile(const std::string& from, const std::string& to);
// Moves a file: rename where possible, else a flushed copy followed by deleting the source. On failure
// the source stays where it was. `error` gets the reason.
bool MoveFile(const std::string& from, const std::string& to, std::string* error = nullptr);
bool WriteTextFile(const std::string& path, std::string_view text);
void RemoveFile(const std::string& path);
// Names (not paths) of the entries of a directory, sorted; "." and ".." left out.
std::vector<std::string> ListDirectory(const std::string& dir);

}  // namespace sandock::worker
