// The POSIX implementation of Platform.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/platform.hpp"
#include "platform/posix_io.hpp"

extern char** environ;

namespace platform {
namespace {

std::string parentFolder(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool syncFolder(const std::string& folder) {
  int fd =
      retryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Owns the spawn attributes and file actions of one run, so that every exit path frees them.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0 && ok_;
    if (!ok_) return;
    // The child gets the standard streams and nothing else of ours: descriptors that other
    // threads or libraries opened without close-on-exec, blocked signals and handlers stay here.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ok_ = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
          ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
          ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
          ::posix_spawnattr_setflags(&attributes_,
                                     POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return ok_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

class PosixPlatform final : public Platform {
 public:
  std::optional<int> run(const std::string& program,
                         const std::vector<std::string>& arguments) override {
    SpawnSetup setup;
    if (!setup.ok()) return std::nullopt;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t child = 0;
    if (::posix_spawn(&child, program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                      environ) != 0) {
      return std::nullopt;
    }
    int status = 0;
    if (retryOnInterrupt([&] { return ::waitpid(child, &status, 0); }) != child) {
      return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  bool writeAtomically(const std::string& path, std::string_view text) override {
    const std::string folder = parentFolder(path);
    std::string temporary = folder + "/.write-XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;

    bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    // rename() replaces a symbolic link at the target itself, never the file it points to.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
    return syncFolder(folder);
  }

  bool removeItem(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return true;
    // Linux answers EISDIR for a folder; rmdir() removes it only when empty.
    return errno == EISDIR && ::rmdir(path.c_str()) == 0;
  }

  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  void printLine(std::string_view line) override {
    // One write per line, so that lines from concurrent requests never interleave.
    std::string withNewline(line);
    withNewline += '\n';
    std::fwrite(withNewline.data(), 1, withNewline.size(), stdout);
  }

  void exitProcess(int status) override {
    std::fflush(stdout);
    ::_exit(status);
  }
};

}  // namespace

Platform& posixPlatform() {
  static Platform* const instance = new PosixPlatform;
  return *instance;
}

}  // namespace platform
