// The helper's one object: it decides which connections to serve and carries out their
// requests, one request dictionary in, one yes or no out. It holds no state of its own.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/plist.hpp"
#include "service/priviledged_helper.hpp"

namespace service {

class Action final : public PriviledgedHelper, public xpc::ListenerDelegate {
 public:
  explicit Action(platform::Platform& os) : os_(os) {}

  // shared() - The process's one Action over the POSIX operations, created on first use (safely
  // from any thread) and never destroyed.
  static Action& shared();

  // shouldAcceptNewConnection() - Accepts the connection, exporting the shared Action through
  // the helper's interface, only when its peer satisfies a requirement of the embedded
  // information property list; every error refuses.
  bool shouldAcceptNewConnection(xpc::Listener& listener, xpc::Connection& connection) override;

  // runAction() - Carries out the request in `action` on the calling thread and then calls
  // `reply` exactly once, as its last step. A quit request ends the process instead (no reply).
  void runAction(const plist::Dictionary& action, Reply reply) override;

  // checkPath() - True when `path`, standardized, lies strictly below a job folder.
  [[nodiscard]] bool checkPath(std::string_view path) const;

  // runPath() - Runs "/bin/launchctl <command> -w <path>" and waits for it; true exactly when it
  // ended normally with status 0.
  [[nodiscard]] bool runPath(const std::string& path, const std::string& command) const;

 private:
  bool save(const plist::Dictionary& action, bool load) const;
  bool remove(const plist::Dictionary& action) const;

  platform::Platform& os_;
};

}  // namespace service
