// The real helper while another user's connections wait on checks that stall: a program on a
// file system whose reads of the program's end never return holds hundreds of connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/sandbox.hpp"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Well beyond what exhausts the helper's descriptors when each one holds a thread and three
// descriptors: its soft limit is lowered for the test to kOpenFileLimit.
constexpr int kHeld = 400;
constexpr rlim_t kOpenFileLimit = 1024;
// Only keeps a broken test from hanging; nothing here depends on how long anything takes.
constexpr auto kPatience = std::chrono::seconds(20);
const std::string kPatienceSeconds = "20";

// A started program with a pipe to its standard input and one from its standard output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() { end(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // line() - The next line of its standard output, without the newline; empty at its end.
  std::string line() {
    std::string text;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

  // end() - Closes its standard input, sends it `signal` (0 for none) and waits for it.
  void end(int signal) {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
      if (signal != 0) ::kill(pid_, signal);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

// The stalling file system, mounted on a folder of its own until destroyed.
class StallingMount {
 public:
  StallingMount() {
    char pattern[] = "/tmp/stall-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    ::chmod(folder_.c_str(), 0755);
    mountpoint_ = folder_ / "mnt";
    fs::create_directory(mountpoint_);
    fs_ = std::make_unique<Child>(
        std::vector<std::string>{STALLING_FS, mountpoint_.string(), CONNECTION_HOLDER});
  }
  ~StallingMount() {
    // Ending the file system's process aborts its connection: every waiting read fails.
    if (fs_) fs_->end(SIGKILL);
    if (!folder_.empty()) {
      ::umount2(mountpoint_.c_str(), MNT_DETACH);
      std::error_code ignored;
      fs::remove_all(folder_, ignored);
    }
  }
  StallingMount(const StallingMount&) = delete;
  StallingMount& operator=(const StallingMount&) = delete;

  // program() - The connection holder as served by the file system, once it is mounted.
  std::optional<fs::path> program() const {
    const fs::path program = mountpoint_ / "program";
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (fs_ && fs_->started() && std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      if (fs::is_regular_file(program, error)) return program;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  fs::path folder_;
  fs::path mountpoint_;
  std::unique_ptr<Child> fs_;
};

// parentOf() - The parent process id in /proc/PID/stat; -1 when it cannot be read.
pid_t parentOf(const std::string& pid) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// helperPid() - The helper: the child of the sandbox's supervisor.
pid_t helperPid(const Sandbox& sandbox) {
  const pid_t supervisor =
      std::atoi(readFile(sandbox.dir() / "sandbox" / "supervisor.pid").c_str());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos && parentOf(name) == supervisor) {
      return std::atoi(name.c_str());
    }
  }
  return -1;
}

// statusField() - The value of the line `field:` in /proc/PID/status.
std::string statusField(pid_t pid, const std::string& field) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    }
  }
  return "";
}

int threadsOf(pid_t pid) { return std::atoi(statusField(pid, "Threads").c_str()); }

int descriptorsOf(pid_t pid) {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// openFileLimitsOf() - The soft and hard limits on open files in /proc/PID/limits.
std::pair<std::string, std::string> openFileLimitsOf(pid_t pid) {
  std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream values(line.substr(std::string("Max open files").size()));
      std::string soft;
      std::string hard;
      values >> soft >> hard;
      return {soft, hard};
    }
  }
  return {};
}

// Starts the helper with a soft open-file limit below its hard limit of kOpenFileLimit, as a
// shell would hand them on. The test's own limits are restored afterwards, or where it may not
// raise its hard limit again, its soft limit is raised to the lowered hard one.
std::unique_ptr<Sandbox> sandboxWithLowOpenFileLimit() {
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  const rlimit lowered{256, std::min(original.rlim_max, kOpenFileLimit)};
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  const auto restore = [&] {
    const rlimit within{std::min(original.rlim_cur, lowered.rlim_max), lowered.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &original) != 0) ::setrlimit(RLIMIT_NOFILE, &within);
  };
  std::unique_ptr<Sandbox> sandbox;
  try {
    sandbox = std::make_unique<Sandbox>();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return sandbox;
}

class StalledChecksTest : public testing::Test {
 protected:
  void SetUp() override {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "no /dev/fuse to mount the stalling file system with";
    ::close(fuse);
    sandbox_ = sandboxWithLowOpenFileLimit();
    client_ = sandbox_->signedClient();
    helper_ = helperPid(*sandbox_);
    ASSERT_GT(helper_, 0);
  }

  // served() - Whether the authorized client gets the helper's answer to a request it refuses
  // before anything changes, within kPatience.
  bool served() {
    const Outcome outcome = run({"/usr/bin/timeout", kPatienceSeconds, client_.string(),
                                 "--address", sandbox_->address(), "remove", "/etc/passwd"});
    return outcome.out == "no\n";
  }

  std::unique_ptr<Sandbox> sandbox_;
  fs::path client_;
  pid_t helper_ = -1;
};

TEST_F(StalledChecksTest, AnotherUsersStalledConnectionsLeaveTheHelperBoundedAndTheClientServed) {
  // Started with a soft limit below its hard limit, the helper took all it may have.
  const auto [soft, hard] = openFileLimitsOf(helper_);
  EXPECT_EQ(soft, hard);
  ASSERT_TRUE(served());
  const int threadsBefore = threadsOf(helper_);
  const int descriptorsBefore = descriptorsOf(helper_);

  StallingMount mount;
  const std::optional<fs::path> program = mount.program();
  ASSERT_TRUE(program) << "the stalling file system did not mount";
  const std::string socketPath = sandbox_->address().substr(std::string("unix:path=").size());
  Child holder({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                program->string(), socketPath, std::to_string(kHeld)});
  ASSERT_EQ(holder.line(), std::to_string(kHeld));

  // The client connects after every held connection, and the helper accepts in order.
  EXPECT_TRUE(served());
  const int threads = threadsOf(helper_);
  const int descriptors = descriptorsOf(helper_);
  EXPECT_GT(threads, threadsBefore) << "no check is held: the file system did not stall";
  // Bounded: a small part of what the held connections would take with a thread and three
  // descriptors each.
  EXPECT_LT(threads - threadsBefore, kHeld / 8) << threadsBefore << " threads before";
  EXPECT_LT(descriptors - descriptorsBefore, kHeld / 4) << descriptorsBefore << " before";
  EXPECT_TRUE(served());
  holder.end(0);
}

}  // namespace
}  // namespace e2e
