#include "platform/xpc/interface.hpp"

namespace xpc {
namespace {

// A D-Bus address value may hold these bytes as they are; every other byte is written %XX.
bool isPlainAddressByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

}  // namespace

std::string socketPathForService(std::string_view serviceName) {
  std::string path = "/run/";
  path += serviceName;
  path += ".socket";
  return path;
}

std::string addressForService(std::string_view serviceName) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string address = "unix:path=";
  for (unsigned char c : socketPathForService(serviceName)) {
    if (isPlainAddressByte(c)) {
      address += static_cast<char>(c);
    } else {
      address += '%';
      address += kHex[c >> 4];
      address += kHex[c & 0xf];
    }
  }
  return address;
}

}  // namespace xpc
