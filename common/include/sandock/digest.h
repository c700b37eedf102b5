// Digests of samples and files through libcrypto: what names an analysis (MD5) and what the queue checks
// bytes against.
#pragma once

#include <string>
#include <string_view>

#include "sandock/io_result.h"

namespace sandock {

// MD5 of a file's content as 32 lower-case hex digits; a failure (errno's text as the cause) when the
// file cannot be read. With noFollow a final symbolic link is not followed (the open fails).
IoResult<std::string> Md5OfFile(const std::string& path, bool noFollow = false);
std::string Md5OfBytes(std::string_view bytes);

}  // namespace sandock
