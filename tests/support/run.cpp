#include "tests/support/run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "platform/posix_io.hpp"

extern char** environ;

namespace testkit {
namespace {

using platform::retryOnInterrupt;

// An anonymous in-memory file: the child's streams go there rather than through pipes, so
// that nothing can fill up and stall the child while this side waits for it.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("testkit-run", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }

  int fd() const { return fd_; }

  std::string contents() const {
    std::string bytes;
    char buffer[65536];
    for (off_t offset = 0;;) {
      const ssize_t got =
          retryOnInterrupt([&] { return ::pread(fd_, buffer, sizeof buffer, offset); });
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
      offset += got;
    }
    return bytes;
  }

 private:
  int fd_;
};

}  // namespace

Outcome run(const std::vector<std::string>& argv, std::string_view input) {
  if (argv.empty()) throw std::invalid_argument("run() needs a program");
  MemoryFile in;
  MemoryFile out;
  MemoryFile err;
  if (!platform::writeAll(in.fd(), input) || ::lseek(in.fd(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("cannot prepare standard input");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  Outcome outcome;
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    outcome.status = 127;
    outcome.err = "cannot run " + argv[0] + ": " + std::strerror(spawned) + "\n";
    return outcome;
  }
  int status = 0;
  if (retryOnInterrupt([&] { return ::waitpid(child, &status, 0); }) != child) {
    throw std::runtime_error("waitpid failed");
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = out.contents();
  outcome.err = err.contents();
  return outcome;
}

}  // namespace testkit
