// The one interface that the helper exports to its client.
#pragma once

#include <functional>

#include "platform/plist.hpp"
#include "platform/xpc/xpc.hpp"
#include "resources/helper_settings.hpp"

namespace service {

// Called once with the request's outcome: true when its action succeeded.
using Reply = std::function<void(bool)>;

class PriviledgedHelper {
 public:
  virtual ~PriviledgedHelper() = default;

  // runAction() - Carries out the request in `action`, then calls `reply` once.
  virtual void runAction(const plist::Dictionary& action, Reply reply) = 0;
};

// priviledgedHelperInterface() - The exported interface: named after the helper's identifier,
// with the one member RunAction taking a{sv} and returning b.
inline xpc::Interface priviledgedHelperInterface() { return {HELPER_IDENTIFIER, "RunAction"}; }

}  // namespace service
