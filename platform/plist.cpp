/*
 * Gives a property-list value its numeric views. isNumber accepts the boolean, signed, unsigned
 * and real alternatives. integerValue maps each of those to a signed 64-bit integer, or to nothing
 * when no such integer exists or the value holds another kind.
 */
#include "platform/plist.hpp"

#include <cmath>
#include <limits>

namespace plist {

bool Value::isNumber() const {
  return std::holds_alternative<bool>(storage_) || std::holds_alternative<std::int64_t>(storage_) ||
         std::holds_alternative<std::uint64_t>(storage_) ||
         std::holds_alternative<double>(storage_);
}

std::optional<std::int64_t> Value::integerValue() const {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b ? 1 : 0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&storage_)) return *i;
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&storage_)) {
    // Example: 2^63 stored unsigned exceeds 2^63−1, so it yields nothing instead of wrapping to a
    // negative number.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(*u);
  }
  if (const double* d = std::get_if<double>(&storage_)) {
    // Both bounds are exact doubles: -2^63 is in range, 2^63 is not. NaN fails both tests.
    constexpr double kLow = -9223372036854775808.0;
    constexpr double kHigh = 9223372036854775808.0;
    if (!(*d >= kLow && *d < kHigh)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  return std::nullopt;
}

}  // namespace plist
