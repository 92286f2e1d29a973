// Reading XML property lists into property-list values.
#pragma once

#include <optional>
#include <string_view>

#include "platform/plist.hpp"

namespace plist {

// fromXml() - The value that the XML property list `xml` holds; nothing when it does not parse.
[[nodiscard]] std::optional<Value> fromXml(std::string_view xml);

}  // namespace plist
