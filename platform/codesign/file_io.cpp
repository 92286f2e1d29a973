/*
 * Opens, reads whole small files and reads exact ranges by position for the signing and checking
 * code, retrying each open, read and pread call through retryOnInterrupt when a signal interrupts
 * it.
 */
#include "platform/codesign/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace codesign {

UniqueFd openReadOnly(const std::string& path) {
  return UniqueFd(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxSize) {
  UniqueFd fd = openReadOnly(path);
  if (!fd.valid()) return std::nullopt;
  std::string content;
  char buffer[4096];
  while (true) {
    ssize_t got = retryOnInterrupt([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    // The cap is checked before appending, so a file of exactly maxSize bytes is returned and one
    // byte more gives nothing.
    if (content.size() + static_cast<std::size_t>(got) > maxSize) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> readAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = retryOnInterrupt([&] {
      return ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    });
    // A zero from pread means the file ended before `size` bytes; without this test the loop would
    // never finish.
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace codesign
