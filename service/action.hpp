// The helper's request handling: one request dictionary in, one yes or no out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/plist.hpp"

namespace service {

// Called once with the request's outcome: true when its action succeeded.
using Reply = std::function<void(bool)>;

class Action {
 public:
  explicit Action(platform::Platform& os) : os_(os) {}

  // runAction() - Carries out the request in `action` on the calling thread and then calls
  // `reply` exactly once, as its last step. A quit request ends the process instead (no reply).
  void runAction(const plist::Dictionary& action, Reply reply);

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
