/*
 * Starts a child process that is the peer of an accepted Unix-socket connection and is known to be
 * running a given program. The constructor listens, forks a child that connects and then execs the
 * program, and accepts the connection. It then waits until the child's /proc exe link resolves to
 * the program. end() kills and reaps the child; it runs from the destructor, or just before a
 * failing constructor throws.
 */
#include "platform/codesign/peer_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace codesign {

PeerRunning::PeerRunning(const std::string& socketPath, const std::string& program) {
  listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating null must both fit in sun_path, because the memcpy below copies
  // the null too.
  if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("long path");
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 1) != 0) {
    throw std::runtime_error("cannot listen on " + socketPath);
  }
  const char* arguments[] = {"sleep", "1000", nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection >= 0 &&
        ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ::execv(program.c_str(), const_cast<char* const*>(arguments));
    }
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // A child that could not connect has ended: wait a while, not for ever.
  pollfd incoming{listener_.get(), POLLIN, 0};
  // Waits up to 10 s for the child to connect; a child that could not connect has already left
  // with status 127 and never will.
  if (retryOnInterrupt([&] { return ::poll(&incoming, 1, 10000); }) == 1) {
    connection_ = UniqueFd(retryOnInterrupt(
        [&] { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
  }
  // The check must see the program, not the process that made it: wait until exec has run.
  const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
  // Polls roughly 10 s in 1 ms steps; with an error_code, equivalent() gives false rather than
  // throwing while the link cannot be resolved. The loop is skipped at once when no connection was
  // accepted.
  for (int attempt = 0; connection_.valid() && attempt < 10000; ++attempt) {
    std::error_code ignored;
    if (std::filesystem::equivalent(exe, program, ignored)) return;
    ::usleep(1000);
  }
  // A constructor that throws runs no destructor, so the child is killed and reaped here.
  end();
  throw std::runtime_error("the peer does not connect and run " + program);
}

PeerRunning::~PeerRunning() { end(); }

void PeerRunning::end() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    retryOnInterrupt([&] { return ::waitpid(pid_, nullptr, 0); });
  }
  pid_ = -1;
}

}  // namespace codesign
