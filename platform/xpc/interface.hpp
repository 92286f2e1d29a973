// What a service exports and where it is found.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/plist.hpp"

namespace xpc {

// Called with the outcome of one call. It may be called from any thread, also after the peer
// has gone (the answer is then dropped); only its first call counts.
using Reply = std::function<void(bool)>;

// What an exported object does with one call: the dictionary in, exactly one reply out. An
// exception that it throws before replying answers the caller with a D-Bus error.
using Method = std::function<void(const plist::Dictionary&, Reply)>;

// The D-Bus shape of an exported interface: its name, and the one member that takes a{sv} and
// returns b. Both must be valid D-Bus names (letters, digits and "_"; the interface dotted).
struct Interface {
  std::string name;
  std::string member;
};

// socketPathForService() - "/run/<name>.socket"; the path depends on the service name alone.
std::string socketPathForService(std::string_view serviceName);

// addressForService() - The D-Bus address "unix:path=<socketPathForService>".
std::string addressForService(std::string_view serviceName);

}  // namespace xpc
