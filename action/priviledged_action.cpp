#include "action/priviledged_action.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

namespace action {
namespace {

// A kind made by casting an integer can hold any value; the record refuses all but the four.
PriviledgedType checkedKind(PriviledgedType type) {
  if (!priviledgedTypeFromRaw(rawValue(type))) {
    throw std::invalid_argument("not a kind of request: " + std::to_string(rawValue(type)));
  }
  return type;
}

void addPath(plist::Dictionary& dictionary, std::string_view key,
             const std::shared_ptr<const platform::Url>& url) {
  if (url == nullptr) return;
  std::optional<std::string> path = url->path();
  if (!path) return;
  dictionary.emplace(key, plist::Value(std::move(*path)));
}

}  // namespace

PriviledgedAction::PriviledgedAction(PriviledgedType type) : type_(checkedKind(type)) {}

PriviledgedAction::~PriviledgedAction() {
  // Members would go in reverse order of declaration; the objects are given up in field order.
  url_.reset();
  deleteURL_.reset();
  testURL_.reset();
  plistString_.reset();
}

void PriviledgedAction::setType(PriviledgedType type) { type_ = checkedKind(type); }

plist::Dictionary PriviledgedAction::secureDictionary() const {
  plist::Dictionary dictionary;
  dictionary.emplace("type", plist::Value(rawValue(type_)));
  dictionary.emplace("presentError", plist::Value(presentError_));
  addPath(dictionary, "path", url_);
  addPath(dictionary, "deletePath", deleteURL_);
  addPath(dictionary, "testPath", testURL_);
  if (plistString_ != nullptr) dictionary.emplace("plistString", plist::Value(*plistString_));
  return dictionary;
}

}  // namespace action
