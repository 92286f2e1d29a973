// Which clients the helper serves: the requirements its embedded information property list holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace service {

// requirementsIn() - The strings under SMAuthorizedClients in the information property list
// `infoPlistXml`; empty when the list does not parse or the entry is missing or not an array.
// Elements that are not strings are left out: they can authorize no one.
[[nodiscard]] std::vector<std::string> requirementsIn(std::string_view infoPlistXml);

// authorizedClients() - requirementsIn() of the helper's own embedded information property
// list, read once.
const std::vector<std::string>& authorizedClients();

}  // namespace service
