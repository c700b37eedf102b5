// The regular expressions of a profile (a sample type's "equ" and "not" rules) and of the VM client's
// output: PCRE2, 8-bit, no options. The GUI's check compiles through this class too, so what it accepts is
// exactly what the worker runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandock {

class Pattern {
  public:
    // False when the pattern does not compile; error() then holds the library's text.
    [[nodiscard]] bool Compile(std::string_view pattern);
    bool valid() const { return code_ != nullptr; }
    const std::string& error() const { return error_; }
    // True when the expression matches somewhere in the subject; false when it did not compile.
    bool Search(std::string_view subject) const;
    // Every match left to right as (begin, end) offsets; an empty match moves on by one byte.
    std::vector<std::pair<size_t, size_t>> Matches(std::string_view subject) const;

  private:
    struct CodeDeleter {
        void operator()(void* code) const;
    };
    std::unique_ptr<void, CodeDeleter> code_;
    std::string error_;
};

}  // namespace sandock
