// The XML property-list reader over arbitrary bytes: no crash, leak or undefined behaviour, and
// whatever it reads is a value that compares equal to a copy of itself.
#include "platform/plist_xml.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const auto value = plist::fromXml(xml);
  if (!value) return 0;
  fuzz::require(plist::fromXml(xml) == value, "reading the same text twice gives the same value");
  return 0;
}
