/*
 * Makes Unix stream sockets for tests, and a forked child that connects to one so that a test
 * accepting the connection meets a known peer. The constructor prepares the address and argv,
 * forks, and reads a pipe on which the child reports the first step that failed. End of file with
 * no report means the child connected and either ran its program or is pausing until it is killed.
 * The destructor and waitForEnd kill or wait for the child and set the pid to -1, which makes both
 * repeatable and stops waitUntilRunning.
 */
#include "tests/support/socket_peer.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testkit {
namespace {

using platform::retryOnInterrupt;
using platform::UniqueFd;

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for the terminating NUL: a path of exactly sizeof sun_path characters is
  // rejected, and the zeroed address keeps the byte after the copy NUL.
  if (path.size() >= sizeof address.sun_path) {
    throw std::invalid_argument("too long for a Unix socket address: " + path);
  }
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// What a child that failed writes to its parent before it ends: the step and its errno.
struct Failure {
  int step = 0;
  int error = 0;
};

constexpr const char* kSteps[] = {"", "become the user", "connect", "run the program"};

}  // namespace

UniqueFd listenAt(const std::string& path, int backlog) {
  const sockaddr_un address = unixAddress(path);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), backlog) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot listen on " + path);
  }
  return listener;
}

UniqueFd connectTo(const std::string& path) {
  const sockaddr_un address = unixAddress(path);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.valid() &&
      retryOnInterrupt([&] {
        return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) != 0) {
    return UniqueFd();
  }
  return socket;
}

UniqueFd acceptFrom(int listener) {
  return UniqueFd(
      retryOnInterrupt([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
}

SocketPeer::SocketPeer(const SocketPeerOptions& options) {
  // Everything the child needs is made before the fork: after it, in a process with threads,
  // the child may only make system calls.
  const sockaddr_un address = unixAddress(options.socketPath);
  std::vector<char*> arguments;
  for (const std::string& argument : options.execute) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);

  // The child writes a Failure only when a step fails; the pipe closes without one when it
  // runs the program (close-on-exec) or, with none to run, once it is connected.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  UniqueFd reader(report[0]);
  UniqueFd writer(report[1]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    Failure failure;
    // Groups come first and the user last, because once the process is no longer root it can no
    // longer change its group or supplementary groups.
    if (options.user && (::setgroups(0, nullptr) != 0 ||
                         ::setresgid(*options.user, *options.user, *options.user) != 0 ||
                         ::setresuid(*options.user, *options.user, *options.user) != 0)) {
      failure = {1, errno};
    }
    const int socket = failure.step == 0 ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (failure.step == 0 &&
        (socket < 0 ||
         ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)) {
      failure = {2, errno};
    }
    // With `execute` empty the vector holds only the null terminator, so a size of 1 means there
    // is no program to run.
    if (failure.step == 0 && arguments.size() > 1) {
      ::execv(arguments[0], arguments.data());
      failure = {3, errno};
    }
    // _exit skips the handlers and destructors that this copy of the test process inherited; 127
    // is the status of a child that failed a step.
    if (failure.step != 0) {
      (void)!::write(writer.get(), &failure, sizeof failure);
      ::_exit(127);
    }
    ::close(writer.get());
    for (;;) ::pause();
  }
  // The parent's copy of the write end must close here, or the read below would never see end of
  // file after the child's exec or close.
  writer = UniqueFd();
  Failure failure;
  const ssize_t got =
      retryOnInterrupt([&] { return ::read(reader.get(), &failure, sizeof failure); });
  if (got != 0) {
    // A short read, or a step outside 1 to 3, is reported as the report itself failing, with EIO.
    const std::string step = got == sizeof failure && failure.step > 0 && failure.step < 4
                                 ? kSteps[failure.step]
                                 : "report";
    ::kill(pid_, SIGKILL);
    waitForEnd();
    throw std::system_error(got == sizeof failure ? failure.error : EIO, std::generic_category(),
                            "the peer of " + options.socketPath + " could not " + step);
  }
}

SocketPeer::~SocketPeer() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  waitForEnd();
}

bool SocketPeer::waitUntilRunning(const std::string& program) const {
  const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    if (std::filesystem::equivalent(exe, program, ignored)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void SocketPeer::waitForEnd() {
  // The status is dropped, and pid_ becomes -1 even when waitpid fails, so a second call does
  // nothing.
  if (pid_ > 0) retryOnInterrupt([&] { return ::waitpid(pid_, nullptr, 0); });
  pid_ = -1;
}

}  // namespace testkit
