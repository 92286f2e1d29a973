// The requirement compiler over arbitrary text: whatever compiles names a valid identifier, and
// the requirement written back out from what was compiled compiles to the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/codesign/codesign.hpp"
#include "platform/codesign/signature_format.hpp"

namespace {

// The text of a requirement for `identifier` and `commonName`, the name quoted and escaped.
std::string requirementText(const std::string& identifier, const std::string& commonName) {
  std::string text = "certificate leaf[subject.CN] = \"";
  for (char c : commonName) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\" and anchor platform generic and identifier \"" + identifier + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto requirement = codesign::Requirement::compile(text);
  if (!requirement) return 0;

  fuzz::require(codesign::isValidIdentifier(requirement->identifier()),
                "a compiled requirement names a valid identifier");
  const auto again = codesign::Requirement::compile(
      requirementText(requirement->identifier(), requirement->leafCommonName()));
  fuzz::require(again.has_value(), "a compiled requirement, written out, compiles");
  fuzz::require(again->identifier() == requirement->identifier() &&
                    again->leafCommonName() == requirement->leafCommonName(),
                "a compiled requirement, written out, compiles to the same");
  return 0;
}
