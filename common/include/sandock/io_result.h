// The result of an I/O step: success, or a failure that carries its cause. `IoStatus` for steps that
// return no data, `IoResult<T>` for those that do. Both are [[nodiscard]]: a result nobody looks at is a
// failure nobody hears of.
//
// The cause is one text, as a log line shows it: "step: reason" (for example "rename: Permission
// denied"), or words of its own where no system call failed ("exists", "short copy: 3 of 4 bytes"). The
// errno behind it travels with it (0 when there is none), so that a caller can tell EEXIST from EACCES
// without reading errno after the call. Callers add the file's name to their one log line or message.
// Portable: the Windows agent links it too.
#pragma once

#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sandock {

class [[nodiscard]] IoStatus {
  public:
    // Success.
    IoStatus() = default;
    // A failed system call: "step: " and errno's text.
    static IoStatus Errno(std::string_view step, int errorNumber = errno) {
        return Failure(std::string(step) + ": " + std::strerror(errorNumber), errorNumber);
    }
    // A failure in words of its own.
    static IoStatus Failure(std::string cause, int errorNumber = 0) {
        IoStatus status;
        status.failed_ = true;
        status.cause_ = std::move(cause);
        status.errorNumber_ = errorNumber;
        return status;
    }

    explicit operator bool() const { return !failed_; }
    // Empty on success.
    const std::string& cause() const { return cause_; }
    // 0 on success and where the cause is no system error.
    int errorNumber() const { return errorNumber_; }

  private:
    bool failed_ = false;
    std::string cause_;
    int errorNumber_ = 0;
};

template <typename T>
class [[nodiscard]] IoResult {
  public:
    IoResult(T value) : value_(std::move(value)) {}
    // From a failure; a success status carries no value to return.
    IoResult(IoStatus failure) : status_(std::move(failure)) { assert(!status_); }

    explicit operator bool() const { return value_.has_value(); }
    // The value; only after success.
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // The value, or the fallback for a caller to whom a failure means the same as nothing.
    T value_or(T fallback) && { return value_ ? std::move(*value_) : std::move(fallback); }
    T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

    const IoStatus& status() const { return status_; }
    const std::string& cause() const { return status_.cause(); }
    int errorNumber() const { return status_.errorNumber(); }

  private:
    std::optional<T> value_;
    IoStatus status_;
};

}  // namespace sandock
