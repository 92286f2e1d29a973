/*
 * Converts between a D-Bus a{sv} in an sd-bus message and a property-list dictionary, in both
 * directions. Reading follows the message's own read position: readDictionary checks that the next
 * argument is one a{sv`}, then Reader recurses from dictionary() through value() into variant()
 * and array(), entering and leaving each container in step with the message. Writing mirrors it:
 * Writer opens one variant per value, takes the signature from SignatureOf, and recurses through
 * the value() overloads. Both pass the nesting depth down as an argument and call requireDepth on
 * entering a container. check() turns every negative sd-bus result into an Error.
 */
#include "platform/xpc/wire.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace xpc::wire {
namespace {

[[noreturn]] void refuse(const std::string& why) { throw Error(why); }

// sd-bus calls report failure as a negative errno, and -result turns it back for strerror: -EINVAL
// reads, for example, "reading a value: Invalid argument". Zero and positive results pass, because
// several calls use 0 to mean the end of a container, which callers test themselves.
void check(int result, const char* step) {
  if (result < 0) refuse(std::string(step) + ": " + std::strerror(-result));
}

// acceptedTypeEnd() - The end of the one complete type that starts `signature`, when that type
// maps to a property-list value; null when it does not.
const char* acceptedTypeEnd(const char* signature) {
  // One character decides. A basic type or a variant ends right after it, and an array also needs
  // its element type checked. Anything else is refused, including structs, object paths,
  // signatures, file descriptors and the end of the string.
  switch (*signature) {
    case 'y':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 'b':
    case 's':
    case 'v':
      return signature + 1;
    case 'a': {
      // An ordinary array ends where its element type ends, so "aai" recurses to "ai" and then to
      // "i", ending just after the 'i'.
      if (signature[1] != '{') return acceptedTypeEnd(signature + 1);
      // Dictionary keys must be strings, so "a{is}" stops here.
      if (signature[2] != 's') return nullptr;
      // The value type must be accepted and be followed directly by the closing brace. For "a{sv}"
      // the 'v' ends at '}', and the result points just past it.
      const char* end = acceptedTypeEnd(signature + 3);
      return end != nullptr && *end == '}' ? end + 1 : nullptr;
    }
    default:
      return nullptr;
  }
}

// The whole type is checked before any of its values is read, so that an empty array of a
// refused type is refused as well.
void requireAcceptedType(const std::string& signature) {
  // The signature must be exactly one type. For "ss" the first type ends at the second 's', not at
  // the terminator, so it is refused.
  const char* end = acceptedTypeEnd(signature.c_str());
  if (end == nullptr || *end != '\0') refuse("D-Bus type \"" + signature + "\" is not accepted");
}

// The outermost dictionary is level 1, and kMaxDepth itself is allowed: level 64 passes and level
// 65 throws.
void requireDepth(int depth) {
  if (depth > kMaxDepth) {
    refuse("values nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
}

// Holds only the message, because the read position and the open containers live inside the
// sd_bus_message. Each call must therefore match what comes next in the message, and value()
// expects its caller to have peeked the type first.
class Reader {
 public:
  explicit Reader(sd_bus_message* message) : message_(message) {}

  // value() - The value of D-Bus type `type` (with `contents` for a container) at the read
  // position, inside `depth` containers. Containers count the levels as the writer does:
  // arrays, dictionaries and variants one each.
  plist::Value value(char type, const char* contents, int depth) {
    switch (type) {
      case 'y':
        return std::int64_t{basic<std::uint8_t>(type)};
      case 'n':
        return std::int64_t{basic<std::int16_t>(type)};
      case 'q':
        return std::int64_t{basic<std::uint16_t>(type)};
      case 'i':
        return std::int64_t{basic<std::int32_t>(type)};
      case 'u':
        return std::int64_t{basic<std::uint32_t>(type)};
      case 'x':
        return basic<std::int64_t>(type);
      // An unsigned 64-bit value becomes signed only when it fits. 9223372036854775807 becomes an
      // int64, while 9223372036854775808 stays a uint64.
      case 't': {
        const auto number = basic<std::uint64_t>(type);
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return static_cast<std::int64_t>(number);
        }
        return number;
      }
      case 'd':
        return basic<double>(type);
      case 'b':
        // sd-bus reads a D-Bus boolean into an int, and any non-zero value counts as true.
        return basic<int>(type) != 0;
      case 's':
        return basic<const char*>(type);
      case 'v':
        return variant(contents, depth + 1);
      case 'a':
        return array(contents, depth + 1);
      default:
        refuse(std::string("D-Bus type \"") + type + "\" is not accepted");
    }
  }

  // dictionary() - The a{s<valueType>} at the read position, itself the `depth`th container.
  plist::Dictionary dictionary(const std::string& valueType, int depth) {
    requireDepth(depth);
    const std::string entryType = "s" + valueType;
    check(sd_bus_message_enter_container(message_, 'a', ("{" + entryType + "}").c_str()),
          "reading a dictionary");
    plist::Dictionary dictionary;
    for (;;) {
      // Entering an entry returns 0 once the array holds no more entries, which ends the loop; a
      // negative result throws.
      const int entered = sd_bus_message_enter_container(message_, 'e', entryType.c_str());
      check(entered, "reading a dictionary entry");
      if (entered == 0) break;
      std::string key = basic<const char*>('s');
      // The value is read at the dictionary's own depth, because an entry is not a level. value()
      // adds one for any container the value opens.
      auto [type, contents] = peek();
      plist::Value item = value(type, contents, depth);
      check(sd_bus_message_exit_container(message_), "reading a dictionary entry");
      // emplace keeps the existing entry and reports false, so a repeated key is refused instead
      // of either value being kept.
      if (!dictionary.emplace(key, std::move(item)).second) {
        refuse("key \"" + key + "\" given twice");
      }
    }
    check(sd_bus_message_exit_container(message_), "reading a dictionary");
    return dictionary;
  }

 private:
  template <typename T>
  T basic(char type) {
    T result{};
    check(sd_bus_message_read_basic(message_, type, &result), "reading a value");
    return result;
  }

  std::pair<char, const char*> peek() {
    char type = 0;
    const char* contents = nullptr;
    const int found = sd_bus_message_peek_type(message_, &type, &contents);
    check(found, "reading a type");
    if (found == 0) refuse("a value is missing");
    return {type, contents};
  }

  // `contents` is the variant's own signature, such as "x" or "av". It is checked before the
  // variant is entered, so a refused type is caught even inside nested variants. The inner value
  // is read at this same depth, because the caller has already counted the variant.
  plist::Value variant(const char* contents, int depth) {
    requireDepth(depth);
    requireAcceptedType(contents);
    check(sd_bus_message_enter_container(message_, 'v', contents), "reading a variant");
    auto [type, innerContents] = peek();
    plist::Value inner = value(type, innerContents, depth);
    check(sd_bus_message_exit_container(message_), "reading a variant");
    return inner;
  }

  plist::Value array(const char* contents, int depth) {
    requireDepth(depth);
    // The element type is checked as part of a whole array type before anything is read. That is
    // how an empty "aao" is refused even though no element would ever reach value().
    requireAcceptedType(std::string("a") + contents);
    const std::string_view elementType = contents;
    if (elementType == "y") {
      const void* bytes = nullptr;
      size_t size = 0;
      check(sd_bus_message_read_array(message_, 'y', &bytes, &size), "reading data");
      const auto* first = static_cast<const std::uint8_t*>(bytes);
      return plist::Data(first, first + size);
    }
    // An element type that starts with a brace makes this a dictionary. For "{ss}", substr(2, 4 -
    // 3) gives the value type "s". The dictionary is the level this array already counted, so the
    // depth stays the same.
    if (elementType.front() == '{') {
      // Between the braces: "s" and the value type.
      return dictionary(std::string(elementType.substr(2, elementType.size() - 3)), depth);
    }
    check(sd_bus_message_enter_container(message_, 'a', contents), "reading an array");
    plist::Array items;
    for (;;) {
      char type = 0;
      const char* innerContents = nullptr;
      const int found = sd_bus_message_peek_type(message_, &type, &innerContents);
      check(found, "reading an array");
      if (found == 0) break;
      items.push_back(value(type, innerContents, depth));
    }
    check(sd_bus_message_exit_container(message_), "reading an array");
    return items;
  }

  sd_bus_message* message_;
};

// The D-Bus type that each property-list kind is written as.
struct SignatureOf {
  const char* operator()(bool) const { return "b"; }
  const char* operator()(std::int64_t) const { return "x"; }
  const char* operator()(std::uint64_t) const { return "t"; }
  const char* operator()(double) const { return "d"; }
  const char* operator()(const std::string&) const { return "s"; }
  const char* operator()(const plist::Data&) const { return "ay"; }
  const char* operator()(const plist::Date&) const { refuse("a date has no D-Bus form"); }
  const char* operator()(const plist::Array&) const { return "av"; }
  const char* operator()(const plist::Dictionary&) const { return "a{sv}"; }
};

// Counts depth as Reader does: the top dictionary is level 1, each variant adds one, and each
// array or data adds one more. With k arrays each nested in the one before, the k-th array sits at
// level 2k + 1 and the innermost variant at 2k + 2. So 31 arrays reach 64, and 32 arrays are
// refused at 65.
class Writer {
 public:
  explicit Writer(sd_bus_message* message) : message_(message) {}

  void dictionary(const plist::Dictionary& dictionary, int depth) {
    requireDepth(depth);
    check(sd_bus_message_open_container(message_, 'a', "{sv}"), "writing a dictionary");
    for (const auto& [key, item] : dictionary) {
      check(sd_bus_message_open_container(message_, 'e', "sv"), "writing a dictionary");
      string(key);
      variant(item, depth + 1);
      check(sd_bus_message_close_container(message_), "writing a dictionary");
    }
    check(sd_bus_message_close_container(message_), "writing a dictionary");
  }

 private:
  void variant(const plist::Value& item, int depth) {
    requireDepth(depth);
    check(sd_bus_message_open_container(message_, 'v', std::visit(SignatureOf{}, item.storage())),
          "writing a variant");
    std::visit([&](const auto& kind) { value(kind, depth); }, item.storage());
    check(sd_bus_message_close_container(message_), "writing a variant");
  }

  void value(bool flag, int) {
    // sd-bus takes a D-Bus boolean from an int, so the bool is turned into 1 or 0 first.
    const int number = flag ? 1 : 0;
    check(sd_bus_message_append_basic(message_, 'b', &number), "writing a boolean");
  }
  void value(std::int64_t number, int) {
    check(sd_bus_message_append_basic(message_, 'x', &number), "writing an integer");
  }
  void value(std::uint64_t number, int) {
    check(sd_bus_message_append_basic(message_, 't', &number), "writing an integer");
  }
  void value(double number, int) {
    check(sd_bus_message_append_basic(message_, 'd', &number), "writing a real");
  }
  void value(const std::string& text, int) { string(text); }
  void value(const plist::Data& data, int depth) {
    requireDepth(depth + 1);
    check(sd_bus_message_append_array(message_, 'y', data.data(), data.size()), "writing data");
  }
  void value(const plist::Date&, int) { refuse("a date has no D-Bus form"); }
  void value(const plist::Array& items, int depth) {
    requireDepth(depth + 1);
    check(sd_bus_message_open_container(message_, 'a', "v"), "writing an array");
    for (const plist::Value& item : items) variant(item, depth + 2);
    check(sd_bus_message_close_container(message_), "writing an array");
  }
  void value(const plist::Dictionary& items, int depth) { dictionary(items, depth + 1); }

  // A D-Bus string ends at its first zero byte: a string holding one would arrive cut short.
  void string(const std::string& text) {
    if (text.find('\0') != std::string::npos) refuse("a string holds a zero byte");
    // sd-bus can still refuse the text, for example when it is not valid UTF-8, and check() turns
    // that into an Error.
    check(sd_bus_message_append_basic(message_, 's', text.c_str()), "writing a string");
  }

  sd_bus_message* message_;
};

}  // namespace

plist::Dictionary readDictionary(sd_bus_message* message) {
  char type = 0;
  const char* contents = nullptr;
  // If no argument follows, the peek leaves `type` at 0, which the test below refuses. `contents`
  // stays null for a basic type, so a lone string fails here too.
  check(sd_bus_message_peek_type(message, &type, &contents), "reading the arguments");
  if (type != 'a' || contents == nullptr || std::strcmp(contents, "{sv}") != 0) {
    refuse("the arguments are not one a{sv}");
  }
  return Reader(message).dictionary("v", 1);
}

void appendDictionary(sd_bus_message* message, const plist::Dictionary& dictionary) {
  Writer(message).dictionary(dictionary, 1);
}

}  // namespace xpc::wire
