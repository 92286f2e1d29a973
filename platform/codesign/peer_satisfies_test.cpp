#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/codesign/codesign.hpp"
#include "platform/codesign/file_io.hpp"
#include "platform/codesign/sign.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/test_pki.hpp"

namespace codesign {
namespace {

using namespace testkit;
using testkit::PrintTo;

constexpr const char* kProgramToCopy = "/bin/sleep";

// A child that connects to a listening socket as itself, a copy of this test, and then executes
// `program`: the peer of the accepted connection is the process that now runs `program`.
class PeerProcess {
 public:
  PeerProcess(int listener, const std::string& socketPath, const std::string& program,
              const char* seconds) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const char* arguments[] = {"sleep", seconds, nullptr};

    // The child writes a byte only when it fails; the pipe closes without one on exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    UniqueFd reader(report[0]);
    UniqueFd writer(report[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connection >= 0 &&
          ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::execv(program.c_str(), const_cast<char* const*>(arguments));
      }
      char failed = 1;
      (void)!::write(report[1], &failed, 1);
      ::_exit(127);
    }
    writer = UniqueFd();
    char failed = 0;
    ssize_t got = retryOnInterrupt([&] { return ::read(reader.get(), &failed, 1); });
    if (pid_ > 0 && got == 0) {
      connection_ = UniqueFd(
          retryOnInterrupt([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
    }
    if (!connection_.valid()) {
      end();
      throw std::runtime_error("the peer could not connect and run " + program);
    }
  }

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  ~PeerProcess() { end(); }

  int connection() const { return connection_.get(); }

  // waitForEnd() - Waits until the child has ended and reaps it, so that its pid is free.
  void waitForEnd() {
    if (pid_ > 0) retryOnInterrupt([&] { return ::waitpid(pid_, nullptr, 0); });
    pid_ = -1;
  }

 private:
  void end() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    waitForEnd();
  }

  pid_t pid_ = -1;
  UniqueFd connection_;
};

class PeerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ScratchFolder>();
    pki_ = std::make_unique<TestPki>(*folder_);
    ASSERT_EQ(signExecutable(pki_->good.options(), kProgramToCopy, folder_->path("signed-sleep")),
              std::nullopt);
    writeFile(folder_->path("unsigned-sleep"), readFile(kProgramToCopy), 0755);

    socketPath_ = folder_->path("peer.sock");
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_.get(), 8), 0);
  }
  static void TearDownTestSuite() {
    listener_ = UniqueFd();
    pki_.reset();
    folder_.reset();
  }

  static std::unique_ptr<PeerProcess> startPeer(const std::string& program,
                                                const char* seconds = "30") {
    return std::make_unique<PeerProcess>(listener_.get(), socketPath_, program, seconds);
  }

  static inline std::unique_ptr<ScratchFolder> folder_;
  static inline std::unique_ptr<TestPki> pki_;
  static inline std::string socketPath_;
  static inline UniqueFd listener_;
};

const std::string kOtherNameRequirement =
    R"(identifier com.example.JobManager and anchor platform generic and )"
    R"(certificate leaf[subject.CN] = "Other Code Signer")";

struct PeerRow {
  std::string description;
  std::string program;  // in the scratch folder
  std::vector<std::string> requirements;
  bool expected = false;
};

class PeerSatisfiesTest : public PeerTest, public testing::WithParamInterface<PeerRow> {};

TEST_P(PeerSatisfiesTest, AnswersAsExpected) {
  auto peer = startPeer(folder_->path(GetParam().program));
  EXPECT_EQ(peerSatisfies(peer->connection(), GetParam().requirements, pki_->anchorPath),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerSatisfiesTest,
    testing::Values(
        PeerRow{"SignedClient", "signed-sleep", {std::string(kTestRequirement)}, true},
        PeerRow{"UnsignedClient", "unsigned-sleep", {std::string(kTestRequirement)}, false},
        PeerRow{"RequirementNamesAnotherSigner", "signed-sleep", {kOtherNameRequirement}, false},
        PeerRow{"NoRequirements", "signed-sleep", {}, false},
        PeerRow{"RequirementThatDoesNotCompile", "signed-sleep", {"identifier anything"}, false},
        // Each requirement names part of the signer, neither all of it.
        PeerRow{"IdentifierOfOneRequirementNameOfAnother",
                "signed-sleep",
                {kOtherNameRequirement,
                 R"(identifier com.example.Other and anchor platform generic and )"
                 R"(certificate leaf[subject.CN] = "Example Code Signer")"},
                false},
        PeerRow{"OneOfSeveralRequirements",
                "signed-sleep",
                {"identifier anything", kOtherNameRequirement, std::string(kTestRequirement)},
                true}),
    testkit::kDescriptionName);

TEST_F(PeerTest, ChecksTheRunningExecutableEvenWhenItsFileIsDeleted) {
  const std::string path = folder_->path("deleted-signed-sleep");
  writeFile(path, readFile(folder_->path("signed-sleep")), 0755);
  auto peer = startPeer(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(peerSatisfies(peer->connection(), {std::string(kTestRequirement)}, pki_->anchorPath));
}

TEST_F(PeerTest, RefusesAPeerThatHasEnded) {
  auto peer = startPeer(folder_->path("signed-sleep"), "0");
  peer->waitForEnd();
  EXPECT_FALSE(
      peerSatisfies(peer->connection(), {std::string(kTestRequirement)}, pki_->anchorPath));
}

TEST_F(PeerTest, RefusesADescriptorThatIsNoSocket) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  EXPECT_FALSE(peerSatisfies(reader.get(), {std::string(kTestRequirement)}, pki_->anchorPath));
  EXPECT_FALSE(peerSatisfies(-1, {std::string(kTestRequirement)}, pki_->anchorPath));
}

}  // namespace
}  // namespace codesign
