// How large a result file may be to travel through the database to the central results tree. Larger
// files stay in their host's results tree, and the central tree records where they are.
#pragma once

#include <cstdint>

namespace sandock::queue {

inline constexpr int64_t kDefaultResultUploadLimit = int64_t{64} << 20;

// kDefaultResultUploadLimit, or SANDOCK_RESULT_UPLOAD_LIMIT (bytes) when set: for tests and for
// operators whose results are larger.
int64_t ResultUploadLimit();

}  // namespace sandock::queue
