// Small makers of record fields, shared by the record's tests.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace action::testing_support {

// urlFrom() - The URL that `text` parses to, shared; throws for text that does not parse.
inline std::shared_ptr<const platform::Url> urlFrom(std::string_view text) {
  std::optional<platform::Url> url = platform::Url::parse(text);
  if (!url) throw std::invalid_argument("bad test URL");
  return std::make_shared<const platform::Url>(*std::move(url));
}

// textOf() - `text`, shared.
inline std::shared_ptr<const std::string> textOf(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace action::testing_support
