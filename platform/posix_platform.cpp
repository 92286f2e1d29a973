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

std::string lastComponent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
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
    // Every step acts on the folder opened here, so that all of them meet the same folder.
    UniqueFd folder(retryOnInterrupt(
        [&] { return ::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder.valid()) return false;

    // The text is written to a file without a name, which the kernel frees however this
    // process ends, so a kill or an exit in the middle of the write leaves nothing behind.
    UniqueFd file(retryOnInterrupt(
        [&] { return ::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644); }));
    if (!file.valid()) return false;
    // The umask may have taken bits away from the mode asked for.
    if (::fchmod(file.get(), 0644) != 0 || !writeAll(file.get(), text) ||
        retryOnInterrupt([&] { return ::fsync(file.get()); }) != 0) {
      return false;
    }

    // Only the complete, synced file gets a name, and only to be renamed over the target:
    // no call replaces a name with an unnamed file. While the file is open, no other file of
    // the folder's file system has its inode number, so the name cannot meet another writer's.
    // Linking through /proc/self/fd needs no privilege, where AT_EMPTY_PATH needs
    // CAP_DAC_READ_SEARCH; without /proc the link fails and the unnamed file goes away.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return false;
    const std::string temporary = ".write-" + std::to_string(info.st_ino);
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder.get(), temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return false;
    }
    // rename() replaces a symbolic link at the target itself, never the file it points to.
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), lastComponent(path).c_str()) !=
        0) {
      ::unlinkat(folder.get(), temporary.c_str(), 0);
      return false;
    }
    return retryOnInterrupt([&] { return ::fsync(folder.get()); }) == 0;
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
