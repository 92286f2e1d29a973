// Listening on a service's socket and handing each new connection to a delegate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/posix_io.hpp"
#include "platform/xpc/connection.hpp"

namespace xpc {

class Listener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;

  // shouldAcceptNewConnection() - Asked once per new connection, on that connection's own
  // thread, before any D-Bus byte is read. Returning true accepts it (the delegate sets the
  // exported interface and object and resumes it); false closes it. An exception refuses it.
  virtual bool shouldAcceptNewConnection(Listener& listener, Connection& connection) = 0;
};

class Listener {
 public:
  // How many connections of one peer user may wait for the delegate's decision at once; the
  // user's further connections are closed at once, without a thread or a delegate call.
  static constexpr int kMaxChecksPerUser = 16;

  // Where to listen instead of a service's own socket path, for tests.
  struct SocketPath {
    std::string path;
  };

  // Listener() - A listener on socketPathForService(serviceName).
  explicit Listener(const std::string& serviceName);
  // Listener() - A listener on `socketPath`.
  explicit Listener(SocketPath socketPath);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // ~Listener() - Stops accepting and waits until no delegate call is under way. Connections
  // already accepted go on being served; the socket file is left in place.
  ~Listener();

  // setDelegate() - The delegate asked about every new connection; set before resume().
  void setDelegate(ListenerDelegate& delegate);

  // resume() - Binds the socket (mode 0666) and listens, then accepts on a thread of its own.
  // A stale socket file that nothing accepts on is replaced; a live one is never taken. False,
  // with errno set, when it cannot listen: EADDRINUSE for a live socket or another kind of file
  // at the path, EINVAL without a delegate, EALREADY when already resumed.
  [[nodiscard]] bool resume();

 private:
  [[nodiscard]] bool bindSocket(int socket);
  void acceptLoop();
  void offer(platform::UniqueFd socket);
  [[nodiscard]] bool beginCheck(std::uint32_t user);
  void endCheck(std::uint32_t user);

  std::string socketPath_;
  std::atomic<ListenerDelegate*> delegate_{nullptr};
  platform::UniqueFd listening_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  // Delegate calls under way, by peer user; the destructor waits until none is left, so that
  // none uses this listener.
  std::mutex offersMutex_;
  std::condition_variable offersDone_;
  std::map<std::uint32_t, int> checksPerUser_;
};

// runMainLoop() - Blocks the calling thread for the rest of the process's life.
[[noreturn]] void runMainLoop();

}  // namespace xpc
