// The real helper while another user's connections wait on checks that stall: a program on a
// file system whose reads of the program's end never return holds hundreds of connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include "tests/support/run.hpp"
#include "tests/support/scratch_folder.hpp"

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

// The stalling file system, mounted on a folder of its own until destroyed.
class StallingMount {
 public:
  StallingMount() {
    // The user nobody runs the program in it.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    fs::create_directory(mountpoint_);
    fs_ = std::make_unique<testkit::Process>(
        std::vector<std::string>{STALLING_FS, mountpoint_.string(), CONNECTION_HOLDER});
  }
  ~StallingMount() {
    // Ending the file system's process aborts its connection: every waiting read fails. The
    // folder goes after the mount.
    if (fs_) fs_->end(SIGKILL);
    ::umount2(mountpoint_.c_str(), MNT_DETACH);
  }
  StallingMount(const StallingMount&) = delete;
  StallingMount& operator=(const StallingMount&) = delete;

  // program() - The connection holder as served by the file system, once it is mounted.
  std::optional<fs::path> program() const {
    const fs::path program = mountpoint_ / "program";
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (fs_ && std::chrono::steady_clock::now() < deadline) {
      std::error_code error;
      if (fs::is_regular_file(program, error)) return program;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  testkit::ScratchFolder folder_{"stall", "/tmp"};
  fs::path mountpoint_ = folder_.path("mnt");
  std::unique_ptr<testkit::Process> fs_;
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
  testkit::Process holder({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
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
