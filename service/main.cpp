// The helper's entry point: listen on the helper's service for the rest of the process's life.
#include <cstdio>

#include "platform/posix_io.hpp"
#include "platform/xpc/xpc.hpp"
#include "resources/helper_settings.hpp"
#include "service/action.hpp"

int main() {
  // Each connection under check holds a thread and a few descriptors; a long-running service
  // takes all the descriptors it is allowed rather than the small default a shell hands on.
  if (!platform::raiseOpenFileLimit()) {
    // The helper still serves within the lower limit.
    std::perror("cannot raise the open-file limit");
  }
  // Owned for the rest of the process and never released, like the shared Action.
  static xpc::Listener* const listener = new xpc::Listener(HELPER_IDENTIFIER);
  listener->setDelegate(service::Action::shared());
  if (!listener->resume()) {
    // Without its socket the helper could serve no one; say so rather than idle silently.
    std::perror("cannot listen on " HELPER_IDENTIFIER);
    return 1;
  }
  xpc::runMainLoop();
  return 0;
}
