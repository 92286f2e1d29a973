/*
 * Runs programs for tests in two ways. run() spawns a child whose standard streams are memory
 * files, waits for it, and returns its status and both outputs. Process keeps a child running with
 * pipes to its standard input and output, read a line at a time, until end() closes them and reaps
 * it. Both spawn through posix_spawnp, searching PATH and passing this process's environment.
 */
#include "tests/support/run.hpp"

#include <fcntl.h>
#include <signal.h>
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
  // MFD_CLOEXEC keeps this descriptor out of other children; the child gets the dup2 copy, which
  // has no close-on-exec.
  MemoryFile() : fd_(::memfd_create("testkit-run", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }

  int fd() const { return fd_; }

  // pread from offset 0 ignores the file position the child's writes moved, reading until end of
  // file.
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

// spawnArguments() - `argv` as the array that posix_spawn takes; valid while `argv` is.
std::vector<char*> spawnArguments(const std::vector<std::string>& argv) {
  // An empty argv throws, since args[0] names the program.
  if (argv.empty()) throw std::invalid_argument("no program to run");
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// waitFor() - Reaps `child`; its exit status, or 128 + the signal that ended it; -1 when it
// cannot be reaped.
int waitFor(pid_t child) {
  int status = 0;
  if (retryOnInterrupt([&] { return ::waitpid(child, &status, 0); }) != child) return -1;
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, std::string_view input) {
  MemoryFile in;
  MemoryFile out;
  MemoryFile err;
  // Writing the input left the shared offset at its end; without the seek back to 0 the child
  // would read nothing.
  if (!platform::writeAll(in.fd(), input) || ::lseek(in.fd(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("cannot prepare standard input");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), STDERR_FILENO);
  // Closes every descriptor above standard error in the child, so it inherits nothing else.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args = spawnArguments(argv);

  Outcome outcome;
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A program that cannot be started is reported as status 127 with a message on err, not thrown.
  if (spawned != 0) {
    outcome.status = 127;
    outcome.err = "cannot run " + argv[0] + ": " + std::strerror(spawned) + "\n";
    return outcome;
  }
  outcome.status = waitFor(child);
  if (outcome.status < 0) throw std::runtime_error("waitpid failed");
  outcome.out = out.contents();
  outcome.err = err.contents();
  return outcome;
}

Process::Process(const std::vector<std::string>& argv) {
  std::vector<char*> args = spawnArguments(argv);
  int in[2];
  int out[2];
  // Close-on-exec keeps both pipe ends out of other children; the child's dup2 copies stay open.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  // With pid_ at -1, end() only closes the descriptors, signalling and waiting for nothing.
  if (spawned != 0) {
    pid_ = -1;
    end();
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawned));
  }
}

Process::~Process() { end(SIGKILL); }

// Reads one byte at a time so nothing past the newline is consumed; the newline is dropped, and at
// end of file the text so far, possibly empty, is returned.
std::string Process::line() {
  std::string text;
  char c;
  while (retryOnInterrupt([&] { return ::read(output_, &c, 1); }) == 1 && c != '\n') text += c;
  return text;
}

// Closes the child's input first so it sees end of file. A signal of 0 sends nothing and waits for
// the child to exit by itself. Returns the status from waitFor, or -1 once no child is left, so a
// second call returns -1.
int Process::end(int signal) {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  int status = -1;
  if (pid_ > 0) {
    if (signal != 0) ::kill(pid_, signal);
    status = waitFor(pid_);
  }
  pid_ = -1;
  if (output_ >= 0) ::close(output_);
  output_ = -1;
  return status;
}

}  // namespace testkit
