#include "sandock/queue/result_limits.h"

#include <cstdlib>

namespace sandock::queue {

int64_t ResultUploadLimit() {
    const char* env = std::getenv("SANDOCK_RESULT_UPLOAD_LIMIT");
    if (!env || !*env) return kDefaultResultUploadLimit;
    char* end = nullptr;
    long long v = std::strtoll(env, &end, 10);
    return (end && *end == '\0' && v >= 0) ? v : kDefaultResultUploadLimit;
}

}  // namespace sandock::queue
