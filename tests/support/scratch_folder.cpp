/*
 * Makes a private folder for a test and removes it again, and reads and writes whole files through
 * POSIX calls that are retried when interrupted. ScratchFolder keeps only the path that mkdtemp
 * filled in. Its destructor first gives the owner back permissions on every folder inside, then
 * removes the whole tree, ignoring every error.
 */
#include "tests/support/scratch_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "platform/posix_io.hpp"

namespace testkit {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(std::string_view prefix, const fs::path& parent) {
  const fs::path where = parent.empty() ? fs::temp_directory_path() : parent;
  std::string pattern = (where / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's of `pattern` in place and makes the folder with mode 0700, so
  // `path_` is taken from the buffer after the call.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // Every step takes an error_code, so the destructor never throws, even while unwinding after an
  // assertion.
  std::error_code ignored;
  // A test may leave a folder without write or search permission for its owner; only root
  // could then remove what is inside, so the owner gets both back first.
  for (auto entry = fs::recursive_directory_iterator(path_, ignored);
       entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
    if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
      fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::string ScratchFolder::path(std::string_view name) const {
  return name.empty() ? path_ : path_ + "/" + std::string(name);
}

std::string readFile(const fs::path& path) {
  const int fd =
      platform::retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  std::string bytes;
  bool failed = fd < 0;
  char buffer[65536];
  while (!failed) {
    const ssize_t got =
        platform::retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
    // A read of 0 is the end of the file; only a negative one is a failure, and then whatever was
    // read is dropped.
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  if (fd >= 0) ::close(fd);
  if (failed) {
    ADD_FAILURE() << "cannot read " << path.string();
    return "";
  }
  return bytes;
}

void writeFile(const fs::path& path, std::string_view bytes, unsigned mode) {
  const int fd = platform::retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  // The file is created with 0600 and then given `mode` with fchmod on the open descriptor, so the
  // umask does not trim it and a file that already existed gets `mode` too.
  const bool written = fd >= 0 && platform::writeAll(fd, bytes) && ::fchmod(fd, mode) == 0;
  if (fd >= 0) ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testkit
