// Small POSIX helpers that every part of the platform layer shares.
#pragma once

#include <cerrno>
#include <string_view>

namespace platform {

// retryOnInterrupt() - Runs `call` again while it fails with EINTR; returns its last result.
template <class Call>
auto retryOnInterrupt(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// writeAll() - Writes all of `bytes` to `fd`, however many writes it takes; false when one fails.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

// raiseOpenFileLimit() - Raises this process's soft limit on open descriptors to its hard
// limit; false, with errno set, when it cannot.
[[nodiscard]] bool raiseOpenFileLimit();

}  // namespace platform
