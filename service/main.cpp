// The helper's entry point: listen on the helper's service for the rest of the process's life.
#include <cstdio>

#include "platform/xpc/xpc.hpp"
#include "resources/helper_settings.hpp"
#include "service/action.hpp"

int main() {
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
