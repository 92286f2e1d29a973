#include "service/action.hpp"

#include <chrono>
#include <optional>

#include "platform/codesign/codesign.hpp"
#include "service/authorized_clients.hpp"
#include "service/folder_check.hpp"

namespace service {
namespace {

constexpr const char* kLaunchctl = "/bin/launchctl";
// Gives launchd a moment after the unload and load before a replaced job's file goes away.
constexpr std::chrono::milliseconds kPause{100};

const std::string* stringAt(const plist::Dictionary& action, std::string_view key) {
  auto found = action.find(key);
  return found == action.end() ? nullptr : found->second.string();
}

// The standardized form of `path` when it passes the folder check; every change acts on it.
std::optional<std::string> confined(std::string_view path) {
  return checkPath(path) ? standardizedPath(path) : std::nullopt;
}

}  // namespace

Action& Action::shared() {
  // Created once under the guard of a function-local static; deliberately never destroyed, so
  // that no connection thread can meet a dead object while the process ends.
  static Action* const instance = new Action(platform::posixPlatform());
  return *instance;
}

bool Action::shouldAcceptNewConnection(xpc::Listener& /*listener*/, xpc::Connection& connection) {
  if (!codesign::peerSatisfies(connection.socket(), authorizedClients())) return false;
  connection.setExportedInterface(priviledgedHelperInterface());
  PriviledgedHelper& object = shared();
  connection.setExportedObject([&object](const plist::Dictionary& action, xpc::Reply reply) {
    object.runAction(action, std::move(reply));
  });
  connection.resume();
  return true;
}

void Action::runAction(const plist::Dictionary& action, Reply reply) {
  std::optional<std::int64_t> type;
  if (auto found = action.find("type"); found != action.end()) type = found->second.integerValue();
  if (!type) {
    reply(false);
    return;
  }
  switch (*type) {
    case 0:
      reply(save(action, /*load=*/false));
      return;
    case 1:
      reply(save(action, /*load=*/true));
      return;
    case 2:
      reply(remove(action));
      return;
    case 3:
      os_.exitProcess(0);
      return;
    default:
      reply(false);
      return;
  }
}

bool Action::checkPath(std::string_view path) const { return service::checkPath(path); }

bool Action::runPath(const std::string& path, const std::string& command) const {
  return os_.run(kLaunchctl, {command, "-w", path}) == 0;
}

bool Action::save(const plist::Dictionary& action, bool load) const {
  const std::string* text = stringAt(action, "plistString");
  const std::string* path = stringAt(action, "path");
  if (text == nullptr || path == nullptr) return false;
  // A "deletePath" of any other kind than a string counts as absent.
  const std::string* deletePath = stringAt(action, "deletePath");

  // Every check comes before the first change.
  std::optional<std::string> target = confined(*path);
  if (!target) return false;
  std::optional<std::string> toRemove;
  if (deletePath != nullptr) {
    toRemove = confined(*deletePath);
    if (!toRemove) return false;
  }

  (void)runPath(*target, "unload");  // fails harmlessly when no job was loaded from the file
  bool result = os_.writeAtomically(*target, *text);
  if (load && result) result = runPath(*target, "load");
  os_.pause(kPause);
  if (toRemove) (void)os_.removeItem(*toRemove);
  return result;
}

bool Action::remove(const plist::Dictionary& action) const {
  const std::string* deletePath = stringAt(action, "deletePath");
  if (deletePath == nullptr) return false;
  os_.printLine(*deletePath);
  std::optional<std::string> target = confined(*deletePath);
  if (!target) return false;

  (void)runPath(*target, "unload");
  os_.pause(kPause);
  return os_.removeItem(*target);
}

}  // namespace service
