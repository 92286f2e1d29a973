/*
 * Turns an XML property list into a Value. fromXml turns away input that libplist is not given,
 * parses the rest into a node tree held through NodeFree, and convert walks that tree depth first.
 * Each string, key, data buffer and iterator libplist hands out is freed once it has been copied.
 * One unknown node type, missing key or duplicate key anywhere makes the whole result nothing,
 * with no partial value.
 */
#include "platform/plist_xml.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace plist {
namespace {

// Deleter for the root of the parsed tree; the nodes reached through it while converting are only
// borrowed.
struct NodeFree {
  void operator()(plist_t node) const { plist_free(node); }
};
// What libplist hands out, the caller frees with free().
struct Free {
  void operator()(void* memory) const { std::free(memory); }
};

// libplist nests as deep as the document; property lists read here are small and our own.
std::optional<Value> convert(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return Value(value != 0);
    }
    case PLIST_UINT: {
      // libplist keeps every integer as 64 unsigned bits.
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Example: 7 becomes signed 7, so it equals Value(7), while 2^63 fits no signed value and
      // stays unsigned.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(value));
      }
      return Value(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return Value(value);
    }
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      std::unique_ptr<char, Free> text(raw);
      // A null pointer gives an empty string, since building a std::string from null is undefined.
      return text ? Value(std::string(text.get())) : Value(std::string());
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      std::unique_ptr<char, Free> bytes(raw);
      return Value(Data(bytes.get(), bytes.get() + length));
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0;
      std::int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      // Example: 10 seconds and 500000 microseconds give 10.5; dividing by 1e6 keeps the fraction.
      return Value(Date{seconds + microseconds / 1e6});
    }
    case PLIST_ARRAY: {
      Array array;
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        std::optional<Value> item = convert(plist_array_get_item(node, i));
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dictionary;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      std::unique_ptr<void, Free> ownedIterator(iterator);
      while (true) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &rawKey, &item);
        std::unique_ptr<char, Free> key(rawKey);
        // The key is owned before this check, so it is freed on the final call as well; a null
        // item marks the end.
        if (item == nullptr) break;
        std::optional<Value> value = convert(item);
        // emplace reports false for a key already present, so a duplicate fails the document
        // instead of one entry winning.
        if (!key || !value || !dictionary.emplace(key.get(), std::move(*value)).second) {
          return std::nullopt;
        }
      }
      return Value(std::move(dictionary));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Value> fromXml(std::string_view xml) {
  // The length reaches libplist as 32 bits, and the cast below would cut a longer input.
  if (xml.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // Well-formed XML holds no NUL character; libplist would keep one inside a string and then
  // abort the process when the string is read.
  if (xml.find('\0') != std::string_view::npos) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
  std::unique_ptr<void, NodeFree> root(raw);
  if (!root) return std::nullopt;
  return convert(root.get());
}

}  // namespace plist
