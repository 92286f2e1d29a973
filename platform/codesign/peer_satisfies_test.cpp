/*
 * Tests peerSatisfies against real processes. A suite-wide scratch folder holds a copy of
 * /bin/sleep signed by the test PKI and an unsigned copy, and one listening socket serves every
 * test. Each test starts a peer that connects and then runs one of those copies, and checks the
 * accepted connection against requirements. The rows cover which requirement sets pass; further
 * tests cover a deleted executable, an ended peer and a descriptor that is no socket.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "platform/codesign/codesign.hpp"
#include "platform/codesign/file_io.hpp"
#include "platform/codesign/sign.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/socket_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace codesign {
namespace {

using namespace testkit;
using testkit::PrintTo;

constexpr const char* kProgramToCopy = "/bin/sleep";

// A peer of the test's socket that runs `program` once connected: the peer of the accepted
// connection is the process that now runs `program`.
struct Peer {
  SocketPeer process;
  UniqueFd connection;
};

class PeerTest : public testing::Test {
 protected:
  // Runs once for the whole suite; everything it makes is static and shared by every test of both
  // fixtures.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ScratchFolder>();
    pki_ = std::make_unique<TestPki>(*folder_);
    ASSERT_EQ(signExecutable(pki_->good.options(), kProgramToCopy, folder_->path("signed-sleep")),
              std::nullopt);
    // The same bytes the signed copy was made from, with execute permission, so the two programs
    // differ only by the signature.
    writeFile(folder_->path("unsigned-sleep"), readFile(kProgramToCopy), 0755);

    socketPath_ = folder_->path("peer.sock");
    ASSERT_NO_THROW(listener_ = listenAt(socketPath_));
  }
  // Releases in reverse order of creation, so the folder outlives the listener and the PKI files
  // made in it.
  static void TearDownTestSuite() {
    listener_ = UniqueFd();
    pki_.reset();
    folder_.reset();
  }

  // Throws when no connection is accepted, so a test fails at its start instead of checking an
  // invalid descriptor.
  static std::unique_ptr<Peer> startPeer(const std::string& program,
                                         const std::string& seconds = "30") {
    auto peer = std::unique_ptr<Peer>(
        new Peer{SocketPeer({socketPath_, std::nullopt, {program, seconds}}), {}});
    peer->connection = acceptFrom(listener_.get());
    if (!peer->connection.valid()) throw std::runtime_error("no connection from " + program);
    return peer;
  }

  static inline std::unique_ptr<ScratchFolder> folder_;
  static inline std::unique_ptr<TestPki> pki_;
  static inline std::string socketPath_;
  static inline UniqueFd listener_;
};

// Names a leaf common name other than the test signer's, so the signed program must fail it.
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

// Each row gets a fresh peer, so the answer depends only on the row's program and requirements.
TEST_P(PeerSatisfiesTest, AnswersAsExpected) {
  auto peer = startPeer(folder_->path(GetParam().program));
  EXPECT_EQ(peerSatisfies(peer->connection.get(), GetParam().requirements, pki_->anchorPath),
            GetParam().expected);
}

// NoRequirements and RequirementThatDoesNotCompile both leave peerSatisfies with no compiled
// requirement, so it answers false before looking at the peer. OneOfSeveralRequirements passes
// because requirements that do not compile are skipped and the remaining matching one is enough.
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

// peerSatisfies opens /proc/<pid>/exe itself, the running image, so unlinking the file after the
// peer starts does not change the answer.
TEST_F(PeerTest, ChecksTheRunningExecutableEvenWhenItsFileIsDeleted) {
  const std::string path = folder_->path("deleted-signed-sleep");
  writeFile(path, readFile(folder_->path("signed-sleep")), 0755);
  auto peer = startPeer(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(
      peerSatisfies(peer->connection.get(), {std::string(kTestRequirement)}, pki_->anchorPath));
}

// After waitForEnd the peer's process is gone, so identifying it or opening its executable fails
// and the answer is false.
TEST_F(PeerTest, RefusesAPeerThatHasEnded) {
  auto peer = startPeer(folder_->path("signed-sleep"), "0");
  peer->process.waitForEnd();
  EXPECT_FALSE(
      peerSatisfies(peer->connection.get(), {std::string(kTestRequirement)}, pki_->anchorPath));
}

TEST_F(PeerTest, RefusesADescriptorThatIsNoSocket) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // getsockopt on a pipe fails with an error other than ENOPROTOOPT, so identifyPeer gives up
  // without trying the older SO_PEERCRED path.
  EXPECT_FALSE(peerSatisfies(reader.get(), {std::string(kTestRequirement)}, pki_->anchorPath));
  // -1 is no descriptor at all and takes the same failing path.
  EXPECT_FALSE(peerSatisfies(-1, {std::string(kTestRequirement)}, pki_->anchorPath));
}

}  // namespace
}  // namespace codesign
