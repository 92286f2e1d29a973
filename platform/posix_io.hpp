// Small POSIX helpers that every part of the platform layer shares.
#pragma once

#include <cerrno>
#include <string_view>
#include <utility>

namespace platform {

// An owned file descriptor, closed when the owner goes; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  // get() - The descriptor, still owned; -1 when there is none.
  [[nodiscard]] int get() const { return fd_; }
  // valid() - True when a descriptor is held.
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // release() - The descriptor, no longer owned; -1 when there was none.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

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
