// Property-list values: the kinds of value that a request dictionary can carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plist {

class Value;

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;
// Keys are unique and compared exactly, case included.
using Dictionary = std::map<std::string, Value, std::less<>>;

// A point in time, in seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double secondsSinceReferenceDate = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// One property-list value. Signed and unsigned integers are kept apart so that an unsigned
// value above the signed 64-bit range is never read as a negative number.
class Value {
 public:
  using Storage = std::variant<bool, std::int64_t, std::uint64_t, double, std::string, Data, Date,
                               Array, Dictionary>;

  Value(bool value) : storage_(value) {}
  Value(int value) : storage_(std::int64_t{value}) {}
  Value(std::int64_t value) : storage_(value) {}
  Value(std::uint64_t value) : storage_(value) {}
  Value(double value) : storage_(value) {}
  Value(std::string value) : storage_(std::move(value)) {}
  Value(std::string_view value) : storage_(std::string(value)) {}
  Value(const char* value) : storage_(std::string(value)) {}
  Value(Data value) : storage_(std::move(value)) {}
  Value(Date value) : storage_(value) {}
  Value(Array value) : storage_(std::move(value)) {}
  Value(Dictionary value) : storage_(std::move(value)) {}

  // isNumber() - true for a boolean, an integer or a real. All three count as numbers wherever a
  // number is asked for, such as a request's "type", and integerValue() reads each of them.
  [[nodiscard]] bool isNumber() const;

  // integerValue() - a number's value as a signed 64-bit integer: a real's fraction dropped
  // toward zero, a boolean as 1 or 0. Nothing for a value that is not a number, and for a
  // number with no such value: NaN, an infinity, a real or an unsigned integer out of range.
  [[nodiscard]] std::optional<std::int64_t> integerValue() const;

  // string() - the text of a string value; null for any other kind.
  [[nodiscard]] const std::string* string() const { return std::get_if<std::string>(&storage_); }

  [[nodiscard]] const Storage& storage() const { return storage_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage storage_;
};

}  // namespace plist
