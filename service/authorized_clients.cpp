/*
 * Parses an embedded property list and keeps the string elements of its SMAuthorizedClients array.
 * The helper's own list is parsed once and then cached in a function-local static.
 */
#include "service/authorized_clients.hpp"

#include "platform/plist_xml.hpp"
#include "resources/embedded_plists.hpp"

namespace service {

std::vector<std::string> requirementsIn(std::string_view infoPlistXml) {
  std::optional<plist::Value> root = plist::fromXml(infoPlistXml);
  // A root that is not a dictionary takes the same path as a failed parse: a null pointer and an
  // empty result.
  const auto* dictionary = root ? std::get_if<plist::Dictionary>(&root->storage()) : nullptr;
  if (dictionary == nullptr) return {};
  auto found = dictionary->find("SMAuthorizedClients");
  if (found == dictionary->end()) return {};
  const auto* array = std::get_if<plist::Array>(&found->second.storage());
  if (array == nullptr) return {};

  std::vector<std::string> requirements;
  for (const plist::Value& item : *array) {
    if (const std::string* text = item.string()) requirements.push_back(*text);
  }
  return requirements;
}

const std::vector<std::string>& authorizedClients() {
  // Built on the first call only; C++ makes that first initialization thread-safe, and later calls
  // return this same vector.
  static const std::vector<std::string> requirements = requirementsIn(resources::infoPlist());
  return requirements;
}

}  // namespace service
