// Small helpers of the worker: markers (the extensions are fs.h's, the digests digest.h's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sandock/digest.h"
#include "sandock/fs.h"
#include "sandock/text.h"

namespace sandock::worker {

// A marker counts only when it is a regular file (not a link the guest planted) that holds something.
bool MarkerPresent(const std::string& path);

}  // namespace sandock::worker
