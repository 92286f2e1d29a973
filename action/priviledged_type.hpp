// The kind of action that a request asks of the helper. Its raw values are also the wire
// format of the request dictionary's "type" entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace action {

enum class PriviledgedType : std::int64_t {
  save = 0,         // writes a job file
  saveAndLoad = 1,  // writes a job file and loads its job
  remove = 2,       // unloads a job and removes its file
  quit = 3,         // ends the helper
};

// priviledgedTypeFromRaw() - The kind whose raw value is `raw`; nothing for any other integer.
[[nodiscard]] constexpr std::optional<PriviledgedType> priviledgedTypeFromRaw(std::int64_t raw) {
  // One unsigned comparison refuses negative values and values above 3 alike.
  if (static_cast<std::uint64_t>(raw) >= 4) return std::nullopt;
  return static_cast<PriviledgedType>(raw);
}

// rawValue() - The kind's raw value, 0 to 3.
[[nodiscard]] constexpr std::int64_t rawValue(PriviledgedType type) {
  return static_cast<std::int64_t>(type);
}

}  // namespace action

template <>
struct std::hash<action::PriviledgedType> {
  // A kind hashes to its position.
  std::size_t operator()(action::PriviledgedType type) const noexcept {
    return static_cast<std::size_t>(action::rawValue(type));
  }
};
