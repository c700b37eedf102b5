// Small helpers of the worker: extensions, markers, MD5 digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/fs.h"
#include "sandock/text.h"

namespace sandock::worker {

// The text after the last "." of the file-name part of a path; empty when the name has no ".".
std::string Extension(std::string_view path);
// "." + extension, or "" for an empty extension.
inline std::string Dotted(std::string_view extension) {
    return extension.empty() ? std::string() : "." + std::string(extension);
}

// MD5 of a file's content as 32 lower-case hex digits; a failure (errno's text as the cause) when the
// file cannot be read. With noFollow a final symbolic link is not followed (the open fails).
IoResult<std::string> Md5OfFile(const std::string& path, bool noFollow = false);
std::string Md5OfBytes(std::string_view bytes);

// A marker counts only when it is a regular file (not a link the guest planted) that holds something.
bool MarkerPresent(const std::string& path);

}  // namespace sandock::worker
