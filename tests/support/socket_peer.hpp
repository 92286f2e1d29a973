// Processes at the other end of a Unix socket, and the sockets that tests connect and listen on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix_io.hpp"

namespace testkit {

// listenAt() - A close-on-exec stream socket bound to `path` and listening; throws on failure.
platform::UniqueFd listenAt(const std::string& path, int backlog = 8);

// connectTo() - A close-on-exec stream socket connected to `path`; invalid when it cannot connect.
platform::UniqueFd connectTo(const std::string& path);

// acceptFrom() - The next connection waiting on `listener`, close-on-exec; invalid on failure.
platform::UniqueFd acceptFrom(int listener);

// How a SocketPeer is made.
struct SocketPeerOptions {
  std::string socketPath;             // where it connects
  std::optional<std::uint32_t> user;  // user and group it becomes first (no supplementary
                                      // groups); by default it stays as this process is
  std::vector<std::string> execute;   // a program's path, which is also its argv[0], and its
                                      // arguments: it runs that once connected; by default it
                                      // waits for its end
};

// A child process connected to a Unix socket: the peer of the connection that the listener
// accepts is that process, running the given program if one was named. Killed and reaped when
// destroyed.
class SocketPeer {
 public:
  // SocketPeer() - Forks, connects and, if asked, runs the program; returns once the child has
  // connected (and the program runs). Throws, saying which step failed, when one does.
  explicit SocketPeer(const SocketPeerOptions& options);
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;
  ~SocketPeer();

  // pid() - The child's process id; -1 once it has been reaped.
  [[nodiscard]] pid_t pid() const { return pid_; }

  // waitUntilRunning() - True once /proc/<pid>/exe is the file `program`; false when that is not
  // so within 10 seconds or the child has been reaped.
  [[nodiscard]] bool waitUntilRunning(const std::string& program) const;

  // waitForEnd() - Waits until the child has ended and reaps it, so that its pid is free.
  void waitForEnd();

 private:
  pid_t pid_ = -1;
};

}  // namespace testkit
