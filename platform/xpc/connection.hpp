// One incoming connection: offered to the listener's delegate, then served by its own thread.
#pragma once

#include <utility>

#include "platform/posix_io.hpp"
#include "platform/xpc/interface.hpp"

namespace xpc {

class Listener;

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // socket() - The connected socket, to identify the peer; owned by the connection (do not
  // close it). No D-Bus byte has been read from it while the delegate decides.
  [[nodiscard]] int socket() const { return socket_.get(); }

  // setExportedInterface() - The interface whose one member the peer may call.
  void setExportedInterface(Interface interface);

  // setExportedObject() - What each call of that member runs, one call after another.
  void setExportedObject(Method object);

  // resume() - Once the delegate has returned true, the peer's calls are served on this
  // connection's thread until the peer disconnects. A connection that is accepted without
  // being resumed, or without an interface and an object, is closed.
  void resume();

 private:
  friend class Listener;

  explicit Connection(platform::UniqueFd socket) : socket_(std::move(socket)) {}

  // serve() - Serves the peer when the connection was accepted and resumed, then closes it.
  void serve(bool accepted);

  platform::UniqueFd socket_;
  Interface interface_;
  Method object_;
  bool resumed_ = false;
};

}  // namespace xpc
