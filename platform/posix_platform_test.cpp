#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/scratch_folder.hpp"

namespace platform {
namespace {

using testkit::PrintTo;

namespace fs = std::filesystem;

using testkit::readFile;

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class PosixPlatformTest : public testing::Test {
 protected:
  Platform& os_ = posixPlatform();
  testkit::ScratchFolder folder_{"posix-platform"};
  fs::path dir_ = folder_.path();
};

TEST_F(PosixPlatformTest, WriteCreatesFileWithWholeTextAndMode0644) {
  const fs::path target = dir_ / "job.plist";
  ASSERT_TRUE(os_.writeAtomically(target, "<plist/>\n"));
  EXPECT_EQ(readFile(target), "<plist/>\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"job.plist"});
}

TEST_F(PosixPlatformTest, WriteOfEmptyTextLeavesEmptyFile) {
  const fs::path target = dir_ / "job.plist";
  std::ofstream(target) << "old";
  ASSERT_TRUE(os_.writeAtomically(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(PosixPlatformTest, ReaderSeesOldOrNewTextNeverPart) {
  const fs::path target = dir_ / "job.plist";
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 19, 'b');
  ASSERT_TRUE(os_.writeAtomically(target, a));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = readFile(target);
      if (seen != a && seen != b) ++torn;
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(os_.writeAtomically(target, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(PosixPlatformTest, SymbolicLinkAtTargetIsReplacedNotFollowed) {
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "keep";
  const fs::path target = dir_ / "job.plist";
  fs::create_symlink(outside, target);

  ASSERT_TRUE(os_.writeAtomically(target, "new"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(readFile(outside), "keep");
}

TEST_F(PosixPlatformTest, WriteIntoMissingFolderFailsAndCreatesNothing) {
  EXPECT_FALSE(os_.writeAtomically(dir_ / "missing" / "job.plist", "text"));
  EXPECT_TRUE(entriesOf(dir_).empty());
}

TEST_F(PosixPlatformTest, FailedWriteLeavesNoTemporaryAndTargetUntouched) {
  // A folder in the target's place makes the final rename fail after the text was written.
  const fs::path target = dir_ / "job.plist";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "keep";

  EXPECT_FALSE(os_.writeAtomically(target, "text"));
  EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"job.plist"});
  EXPECT_EQ(readFile(target / "inside"), "keep");
}

struct RemoveCase {
  std::string description;
  void (*make)(const fs::path& item, const fs::path& dir);
  bool removed;
};

class RemoveItemTest : public PosixPlatformTest, public testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveItemTest, RemovesOnlyWhatItShould) {
  const fs::path item = dir_ / "item";
  GetParam().make(item, dir_);
  const bool existed = fs::exists(fs::symlink_status(item));
  EXPECT_EQ(os_.removeItem(item), GetParam().removed);
  EXPECT_EQ(fs::exists(fs::symlink_status(item)), existed && !GetParam().removed);
  // A link's target is never touched.
  if (fs::exists(dir_ / "target")) {
    EXPECT_EQ(readFile(dir_ / "target"), "keep");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Items, RemoveItemTest,
    testing::Values(
        RemoveCase{"File", [](const fs::path& i, const fs::path&) { std::ofstream(i) << "x"; },
                   true},
        RemoveCase{"SymbolicLink",
                   [](const fs::path& i, const fs::path& d) {
                     std::ofstream(d / "target") << "keep";
                     fs::create_symlink(d / "target", i);
                   },
                   true},
        RemoveCase{
            "DanglingSymbolicLink",
            [](const fs::path& i, const fs::path& d) { fs::create_symlink(d / "nowhere", i); },
            true},
        RemoveCase{"EmptyFolder",
                   [](const fs::path& i, const fs::path&) { fs::create_directory(i); }, true},
        RemoveCase{"FolderWithContent",
                   [](const fs::path& i, const fs::path&) {
                     fs::create_directory(i);
                     std::ofstream(i / "job.plist") << "x";
                   },
                   false},
        RemoveCase{"Missing", [](const fs::path&, const fs::path&) {}, false}),
    testkit::kDescriptionName);

class RunTest : public PosixPlatformTest {
 protected:
  std::optional<int> runStub(const std::vector<std::string>& arguments, const char* end = "0") {
    ::setenv("STUB_OUT", (dir_ / "report").c_str(), 1);
    ::setenv("STUB_END", end, 1);
    return os_.run(SPAWN_STUB_PATH, arguments);
  }
  std::string report() { return readFile(dir_ / "report"); }
};

TEST_F(RunTest, PassesArgumentsInOrderAndUnchanged) {
  ASSERT_EQ(runStub({"unload", "-w", "/Library/LaunchAgents/a b \"c\" 'd' $HOME;*.plist"}), 0);
  EXPECT_EQ(report().substr(0, report().find("fd ")),
            "arg unload\narg -w\narg /Library/LaunchAgents/a b \"c\" 'd' $HOME;*.plist\n");
}

TEST_F(RunTest, ReportsExitStatusOrNothing) {
  EXPECT_EQ(runStub({}, "0"), 0);
  EXPECT_EQ(runStub({}, "1"), 1);
  EXPECT_EQ(runStub({}, "42"), 42);
  EXPECT_EQ(runStub({}, "signal"), std::nullopt);
  EXPECT_EQ(os_.run((dir_ / "missing").string(), {}), std::nullopt);
}

TEST_F(RunTest, ChildGetsOnlyStandardStreamsAndDefaultSignals) {
  int inherited = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inherited, 3);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);

  EXPECT_EQ(runStub({}, "signal"), std::nullopt) << "SIGTERM's mask or disposition was inherited";
  std::string seen = report();

  ::sigaction(SIGTERM, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(inherited);
  EXPECT_EQ(seen, "fd 0\nfd 1\nfd 2\n");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

class RunInheritsTest : public PosixPlatformTest {
 protected:
  // runWithStreams() - Runs `script` under /bin/sh with this process's standard input read from
  // a file holding `input` and its standard output and error going to files; the three
  // streams are put back before it returns, whatever the child did.
  std::optional<int> runWithStreams(const std::string& script, const std::string& input) {
    std::ofstream(dir_ / "in") << input;
    const int in = ::open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open((dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::fflush(stdout);
    std::fflush(stderr);
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);

    std::optional<int> status = os_.run("/bin/sh", {"-c", script});

    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved[fd], fd);
      ::close(saved[fd]);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    return status;
  }
};

TEST_F(RunInheritsTest, ChildWritesToTheCallersStandardStreams) {
  EXPECT_EQ(runWithStreams("read -r line; echo \"out $line\"; echo \"err $line\" >&2; exit 3",
                           "from input\n"),
            3);
  EXPECT_EQ(readFile(dir_ / "out"), "out from input\n");
  EXPECT_EQ(readFile(dir_ / "err"), "err from input\n");
}

// run() has no time limit: a program that takes longer than a moment is waited for.
TEST_F(PosixPlatformTest, RunWaitsForASlowProgramAndReportsItsStatus) {
  EXPECT_EQ(os_.run("/bin/sh", {"-c", "sleep 1.6; exit 7"}), 7);
}

}  // namespace
}  // namespace platform
