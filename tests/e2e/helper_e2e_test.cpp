// The real helper executable in its sandbox, with real clients over its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "resources/helper_settings.hpp"
#include "tests/e2e/sandbox.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/run.hpp"

namespace e2e {
namespace {

using testkit::PrintTo;

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Both paths lie in the two job folders; the helper's files for them are found through
// sandbox_.host().
const std::string kJob = "/Library/LaunchAgents/job.plist";
const std::string kOld = "/Library/LaunchDaemons/old.plist";

using HelperTest = SandboxTest;

// A plain save calls launchctl once, to unload, and never loads.
TEST_F(HelperTest, SaveUnloadsThenWritesTheJobFile) {
  Outcome outcome = send({"save", kJob, textFile_});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "yes\n");
  EXPECT_EQ(readFile(sandbox_.host(kJob)), kJobText);
  EXPECT_EQ(sandbox_.launchctlCalls(), Lines{"unload -w " + kJob});
}

TEST_F(HelperTest, SaveAndLoadRepliesWithTheLoadsStatusAndRemovesDeletePath) {
  writeFile(sandbox_.host(kOld), "old");
  sandbox_.setLaunchctl(1);
  Outcome outcome = send(
      {"save-and-load", "/Library/LaunchAgents//x/../job.plist/", textFile_, "--delete", kOld});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.out, "no\n");
  EXPECT_EQ(readFile(sandbox_.host(kJob)), kJobText);
  EXPECT_FALSE(fs::exists(sandbox_.host(kOld)));
  EXPECT_EQ(sandbox_.launchctlCalls(), (Lines{"unload -w " + kJob, "load -w " + kJob}));

  sandbox_.setLaunchctl(0);
  EXPECT_EQ(send({"save-and-load", kJob, textFile_}).out, "yes\n");
}

TEST_F(HelperTest, RemoveUnloadsRemovesAndQuitPrintsItsLines) {
  writeFile(sandbox_.host(kJob), "job");
  EXPECT_EQ(send({"remove", kJob}).out, "yes\n");
  EXPECT_FALSE(fs::exists(sandbox_.host(kJob)));
  EXPECT_EQ(send({"remove", kJob}).out, "no\n");  // nothing left to remove
  // This path is outside the job folders: refused with no launchctl call, as the log holds only
  // the two unloads.
  EXPECT_EQ(send({"remove", "/etc/passwd"}).out, "no\n");
  EXPECT_EQ(sandbox_.launchctlCalls(), (Lines{"unload -w " + kJob, "unload -w " + kJob}));

  Outcome quit = send({"quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(sandbox_.stop(), "exit 0");
  // The helper printed each remove path to its standard output, the refused one too, in the order
  // the requests came.
  EXPECT_EQ(readFile(sandbox_.dir() / "stdout"), kJob + "\n" + kJob + "\n/etc/passwd\n");
}

// 16385 characters is one over the limit: the request fails before launchctl is ever called.
TEST_F(HelperTest, TextOneCharacterOverTheLimitIsLeftOutAndRefused) {
  writeFile(textFile_, std::string(16385, 'x'));
  Outcome outcome = send({"save", kJob, textFile_});
  EXPECT_EQ(outcome.out, "no\n");
  EXPECT_FALSE(fs::exists(sandbox_.host(kJob)));
  EXPECT_TRUE(sandbox_.launchctlCalls().empty());

  // Exactly 16384 characters is accepted.
  writeFile(textFile_, std::string(16384, 'x'));
  EXPECT_EQ(send({"save", kJob, textFile_}).out, "yes\n");
}

TEST_F(HelperTest, PathOutsideTheJobFoldersChangesNothing) {
  // The ".." takes the path out of LaunchAgents.
  EXPECT_EQ(send({"save", "/Library/LaunchAgents/../x.plist", textFile_}).out, "no\n");
  // A valid job path paired with a delete path outside the folders refuses the whole request:
  // nothing is written.
  EXPECT_EQ(send({"save", kJob, textFile_, "--delete", "/etc/passwd"}).out, "no\n");
  EXPECT_FALSE(fs::exists(sandbox_.host(kJob)));
  EXPECT_TRUE(sandbox_.launchctlCalls().empty());
}

// What helper-client refuses before anything is sent.
struct BadInvocationCase {
  // Names the test instance through testkit::kDescriptionName.
  std::string description;
  std::vector<std::string> arguments;
  // Written to textFile_ before the run; an argument "TEXT" stands for that file's path.
  std::string textFileContent;
};

class BadInvocationTest : public HelperTest,
                          public testing::WithParamInterface<BadInvocationCase> {};

TEST_P(BadInvocationTest, ExitsTwoWithAMessageAndSendsNothing) {
  writeFile(textFile_, GetParam().textFileContent);
  std::vector<std::string> arguments = GetParam().arguments;
  for (std::string& argument : arguments) {
    if (argument == "TEXT") argument = textFile_;
  }
  Outcome outcome = send(arguments);
  // Exit status 2 with a message on stderr, no job file and an empty launchctl log show that the
  // client stopped before the helper saw anything.
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err, "");
  EXPECT_FALSE(fs::exists(sandbox_.host(kJob)));
  EXPECT_TRUE(sandbox_.launchctlCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Invocations, BadInvocationTest,
    testing::Values(
        BadInvocationCase{"TextWithNul", {"save", kJob, "TEXT"}, std::string("<a>\0</a>", 8)},
        BadInvocationCase{"TextNotUtf8", {"save-and-load", kJob, "TEXT"}, "<a>\xff</a>"},
        BadInvocationCase{"MissingTextFile", {"save", kJob, "/nonexistent/text"}, ""},
        BadInvocationCase{"UnknownCommand", {"load", kJob}, ""},
        BadInvocationCase{"MissingOperand", {"remove"}, ""},
        BadInvocationCase{"ExtraOperand", {"quit", "now"}, ""},
        BadInvocationCase{"DeleteWithoutPath", {"save", kJob, "TEXT", "--delete"}, "x"}),
    testkit::kDescriptionName);

// The size of the program in a signed file: what precedes the signature, its 12-byte info
// block (ending in the signature's big-endian length) and the 28-byte marker.
std::size_t signedPayloadSize(const std::string& bytes) {
  // The info block starts 40 bytes before the end: the 28-byte marker follows its 12 bytes.
  const std::size_t info = bytes.size() - 28 - 12;
  std::size_t signatureSize = 0;
  // Bytes 8 to 11 of the info block read big-endian: 00 00 01 00 gives 256.
  for (std::size_t i = info + 8; i < info + 12; ++i) {
    signatureSize = signatureSize << 8 | static_cast<unsigned char>(bytes[i]);
  }
  // The program ends where the signature begins, signatureSize bytes before the info block.
  return info - signatureSize;
}

// Peers that must be refused before any request reaches the helper.
struct PeerCase {
  std::string description;
  // Builds the peer program inside the given sandbox.
  fs::path (*make)(const Sandbox&);
};

class RefusedPeerTest : public HelperTest, public testing::WithParamInterface<PeerCase> {};

TEST_P(RefusedPeerTest, IsRefusedAndTheAuthorizedClientStillServed) {
  fs::path peer = GetParam().make(sandbox_);
  Outcome refused = sandbox_.client(peer, {"save", kJob, textFile_});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err, "");
  EXPECT_FALSE(fs::exists(sandbox_.host(kJob)));
  EXPECT_TRUE(sandbox_.launchctlCalls().empty());

  // After refusing a peer, the helper still serves the signed client.
  EXPECT_EQ(send({"save", kJob, textFile_}).out, "yes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RefusedPeerTest,
    testing::Values(PeerCase{"Unsigned", [](const Sandbox&) { return fs::path(HELPER_CLIENT); }},
                    PeerCase{"OtherCommonName",
                             [](const Sandbox& s) {
                               // Signed with the sandbox's "other-cn" key and certificate, under
                               // the right identifier.
                               return s.signedCopy(HELPER_CLIENT, "other-cn",
                                                   HELPER_CLIENT_IDENTIFIER);
                             }},
                    PeerCase{"RightCommonNameUnderAnotherRoot",
                             [](const Sandbox& s) {
                               // Signed with the "foreign" key and certificate, under the right
                               // identifier.
                               return s.signedCopy(HELPER_CLIENT, "foreign",
                                                   HELPER_CLIENT_IDENTIFIER);
                             }},
                    PeerCase{"OtherIdentifier",
                             [](const Sandbox& s) {
                               // Signed by "client", but under an identifier other than
                               // HELPER_CLIENT_IDENTIFIER.
                               return s.signedCopy(HELPER_CLIENT, "client", "com.example.Other");
                             }},
                    PeerCase{"ChangedAfterSigning",
                             // Its last byte lies in the section headers, which running the
                             // program never reads: the change is seen only by the check.
                             [](const Sandbox& s) {
                               fs::path copy = s.signedClient();
                               std::string bytes = readFile(copy);
                               // Flips the lowest bit of the program's last byte, just before the
                               // signature.
                               bytes[signedPayloadSize(bytes) - 1] ^= 1;
                               fs::path changed = copy.string() + "-changed";
                               writeFile(changed, bytes);
                               // All permission bits, 0777, so the changed copy can be run.
                               fs::permissions(changed, fs::perms::all);
                               return changed;
                             }}),
    testkit::kDescriptionName);

TEST_F(HelperTest, SeveralConnectionsAtOnceAreServedTogether) {
  // Every launchctl call takes half a second, so six requests served one at a time would take far
  // longer than six served together.
  sandbox_.setLaunchctl(0, 0.5);
  std::vector<std::future<Outcome>> clients;
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/Library/LaunchDaemons/job" + std::to_string(i) + ".plist";
    clients.push_back(std::async(std::launch::async, [this, path] {
      return send({"save-and-load", path, textFile_});
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get().out, "yes\n");
  // Twelve calls: one unload and one load for each of the six requests.
  EXPECT_EQ(sandbox_.launchctlCalls().size(), 12u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(readFile(sandbox_.host("/Library/LaunchDaemons/job" + std::to_string(i) + ".plist")),
              kJobText);
  }
}

TEST_F(HelperTest, RequestOfAClientThatLeftRunsToItsEnd) {
  sandbox_.setLaunchctl(0, 1.5);
  const std::vector<std::string> argv = {client_.string(), "--address", sandbox_.address(),
                                         "save-and-load",  kJob,        textFile_.string()};
  testkit::Process child(argv);
  // Gone while launchctl is still unloading.
  for (int i = 0; i < 100 && sandbox_.launchctlCalls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Killed after its unload has started, so no one is left to take the reply.
  child.end(SIGKILL);

  sandbox_.setLaunchctl(0, 0);
  // Waits up to 100 × 100 ms for the load that follows the write.
  for (int i = 0; i < 100 && sandbox_.launchctlCalls().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(sandbox_.launchctlCalls(), (Lines{"unload -w " + kJob, "load -w " + kJob}));
  EXPECT_EQ(readFile(sandbox_.host(kJob)), kJobText);
  // "yes" shows the file is there and the helper still serves requests.
  EXPECT_EQ(send({"remove", kJob}).out, "yes\n");
}

TEST_F(HelperTest, QuitEndsTheHelperWithStatusZeroAndNoReply) {
  Outcome quit = send({"quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(quit.out, "");
  EXPECT_EQ(sandbox_.stop(), "exit 0");
  EXPECT_TRUE(sandbox_.launchctlCalls().empty());
}

TEST_F(HelperTest, ClientOfAnUnprivilegedUserIsServed) {
  // Run as nobody with no supplementary groups: the helper serves it like any client.
  Outcome outcome = run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                         client_.string(), "--address", sandbox_.address(), "remove", kJob});
  EXPECT_EQ(outcome.status, 1) << outcome.err;  // served: the job file did not exist
  EXPECT_EQ(outcome.out, "no\n");
  EXPECT_EQ(sandbox_.launchctlCalls(), Lines{"unload -w " + kJob});
}

// busctl, a D-Bus client that no one here wrote, signed as the authorized client.
class BusctlTest : public HelperTest {
 protected:
  Outcome busctl(std::vector<std::string> arguments) {
    // Puts busctl's own path, the address, "call", a destination name and the object path "/"
    // before the interface, member, signature and values.
    arguments.insert(arguments.begin(), {busctl_.string(), "--address=" + sandbox_.address(),
                                         "call", "any.name", "/"});
    return run(arguments);
  }
  // Signed with the client's key and identifier, so the helper takes busctl as the authorized
  // client.
  fs::path busctl_ = sandbox_.signedCopy("/usr/bin/busctl", "client", HELPER_CLIENT_IDENTIFIER);
};

TEST_F(BusctlTest, SendsARequestAndGetsItsReply) {
  // A dictionary of 3 entries: type as int64 1, then path and plistString as strings. Type 1
  // unloads, writes and loads, as the log shows.
  Outcome outcome = busctl({HELPER_IDENTIFIER, "RunAction", "a{sv}", "3", "type", "x", "1", "path",
                            "s", kJob, "plistString", "s", "<dict/>"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "b true\n");
  EXPECT_EQ(readFile(sandbox_.host(kJob)), "<dict/>");
  EXPECT_EQ(sandbox_.launchctlCalls(), (Lines{"unload -w " + kJob, "load -w " + kJob}));
}

TEST_F(BusctlTest, WhatIsNotTheInterfaceNeverReachesTheHelper) {
  // Another member, a wrong signature, a value that is no property-list value.
  EXPECT_NE(busctl({HELPER_IDENTIFIER, "RunPath", "ss", kJob, "load"}).status, 0);
  EXPECT_NE(busctl({HELPER_IDENTIFIER, "CheckPath", "s", kJob}).status, 0);
  EXPECT_NE(busctl({HELPER_IDENTIFIER, "RunAction", "s", "x"}).status, 0);
  // The deletePath value has type o, an object path, which is not a property-list value.
  EXPECT_NE(busctl({HELPER_IDENTIFIER, "RunAction", "a{sv}", "2", "type", "x", "2", "deletePath",
                    "o", "/Library/LaunchAgents/job"})
                .status,
            0);
  // None of the calls above reached launchctl.
  EXPECT_TRUE(sandbox_.launchctlCalls().empty());
  // Well formed, so it reaches the helper: type 4 with no other key gets the answer false instead
  // of a refusal.
  EXPECT_EQ(busctl({HELPER_IDENTIFIER, "RunAction", "a{sv}", "1", "type", "x", "4"}).out,
            "b false\n");
}

}  // namespace
}  // namespace e2e
