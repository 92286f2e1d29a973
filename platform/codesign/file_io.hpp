// The few descriptor operations that signing and checking share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix_io.hpp"

namespace codesign {

using platform::retryOnInterrupt;
using platform::UniqueFd;
using platform::writeAll;

// openReadOnly() - `path` opened for reading, close-on-exec; invalid on failure.
UniqueFd openReadOnly(const std::string& path);

// readSmallFile() - The whole content of the file at `path`; nothing when it cannot be read or
// holds more than `maxSize` bytes.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxSize);

// readAt() - Exactly `size` bytes of `fd` from `offset`, leaving the file offset alone; nothing
// when the file ends first or a read fails.
std::optional<std::string> readAt(int fd, std::uint64_t offset, std::size_t size);

}  // namespace codesign
