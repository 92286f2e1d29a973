// Texts that tests and benchmarks build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testkit {

// repeated() - `unit` `times` over.
inline std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  text.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

}  // namespace testkit
