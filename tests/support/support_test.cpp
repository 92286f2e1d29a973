// The shared test support itself: scratch folders, running programs, peers on a socket, rows,
// signing authorities.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/codesign/codesign.hpp"
#include "platform/codesign/file_io.hpp"
#include "platform/codesign/sign.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/run.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/socket_peer.hpp"
#include "tests/support/test_pki.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;

using testkit::PrintTo;

TEST(ScratchFolderTest, IsAPrivateFolderRemovedWithItsContent) {
  std::string where;
  {
    const ScratchFolder folder("support");
    where = folder.path();
    struct stat info {};
    ASSERT_EQ(::stat(where.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the permission bits are compared; mkdtemp's 0700 shows that the folder is private to
    // its owner.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.path("a"), where + "/a");
    fs::create_directories(folder.path("a/b"));
    writeFile(folder.path("a/b/file"), "text");
    // With a/b left without write permission, its file can be removed only after the destructor
    // gives the owner all permissions back.
    fs::permissions(folder.path("a/b"), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(ScratchFolderTest, IsRemovedWhenAnAssertionEndsTheTest) {
  // It is static because the statement given to EXPECT_FATAL_FAILURE may not use the test's local
  // variables; the failing ASSERT leaves the block, and the folder is destroyed as it leaves.
  static std::string where;
  EXPECT_FATAL_FAILURE(
      {
        const ScratchFolder folder;
        where = folder.path();
        ASSERT_TRUE(false) << "the test ends here";
      },
      "the test ends here");
  ASSERT_FALSE(where.empty());
  EXPECT_FALSE(fs::exists(where));
}

TEST(FilesTest, WriteThenReadGivesTheBytesAndTheMode) {
  const ScratchFolder folder;
  // The length is given so that the embedded NUL stays in the string, which shows that writing and
  // reading keep every byte.
  const std::string bytes("a\0b\n", 4);
  writeFile(folder.path("file"), bytes, 0750);
  EXPECT_EQ(readFile(folder.path("file")), bytes);
  // 0750 is owner read, write and execute plus group read and execute, and nothing for others.
  EXPECT_EQ(fs::status(folder.path("file")).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_THROW(writeFile(folder.path("missing/file"), "x"), std::runtime_error);
  // readFile reports a non-fatal failure and returns, which EXPECT_NONFATAL_FAILURE catches, so
  // this test still passes.
  EXPECT_NONFATAL_FAILURE(readFile("/nonexistent/file"), "cannot read /nonexistent/file");
}

struct RunRow {
  std::string description;
  std::vector<std::string> argv;
  std::string input;
  Outcome expected;
};

class RunTest : public testing::TestWithParam<RunRow> {};

TEST_P(RunTest, GivesStatusAndBothStreams) {
  const Outcome outcome = run(GetParam().argv, GetParam().input);
  EXPECT_EQ(outcome.status, GetParam().expected.status) << outcome.err;
  EXPECT_EQ(outcome.out, GetParam().expected.out);
  EXPECT_EQ(outcome.err, GetParam().expected.err);
}

// kDescriptionName names each case after its row's description, and a death by signal is expected
// as 128 plus the signal, here 9. The printf row passes spaces, shell characters, quotes and an
// empty argument, all of which a shell would alter; the empty one prints as a bare bar.
const RunRow kRunRows[] = {
    {"ExitStatus", {"/bin/sh", "-c", "exit 42"}, "", {42, "", ""}},
    {"StreamsApart", {"/bin/sh", "-c", "echo out; echo err >&2"}, "", {0, "out\n", "err\n"}},
    {"KilledBySignal", {"/bin/sh", "-c", "kill -9 $$"}, "", {128 + 9, "", ""}},
    {"ArgumentsReachTheProgramUnchanged",
     {"printf", "%s|", "a b", "$HOME;*", "'\"", ""},
     "",
     {0, "a b|$HOME;*|'\"||", ""}},
    {"InputIsStandardInput", {"cat"}, "line\nlast", {0, "line\nlast", ""}},
    {"NoInputIsAnEmptyStandardInput", {"wc", "-c"}, "", {0, "0\n", ""}},
    {"MissingProgram",
     {"/nonexistent/program"},
     "",
     {127, "", "cannot run /nonexistent/program: No such file or directory\n"}},
};
INSTANTIATE_TEST_SUITE_P(Programs, RunTest, testing::ValuesIn(kRunRows), kDescriptionName);

TEST(RunTest, OutputLargerThanAPipeArrivesWhole) {
  // Four mebibytes from /dev/zero are more than a pipe holds, so run() must keep reading while the
  // program writes rather than wait for it first.
  const Outcome outcome = run({"head", "-c", "4194304", "/dev/zero"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, std::string(4194304, '\0'));
}

// A program left running: what it writes arrives line by line while it runs, and end() gives
// how it ended.
struct ProcessRow {
  std::string description;
  std::vector<std::string> argv;
  std::vector<std::string> lines;  // what line() gives, in order, before end()
  int signal;
  int status;
};

class ProcessTest : public testing::TestWithParam<ProcessRow> {};

TEST_P(ProcessTest, GivesLinesWhileRunningAndItsEnd) {
  Process process(GetParam().argv);
  ASSERT_GT(process.pid(), 0);
  // Every expected line is read before end(), so each must arrive while the program still runs, as
  // the first row's cat keeps it running.
  for (const std::string& line : GetParam().lines) EXPECT_EQ(process.line(), line);
  EXPECT_EQ(process.end(GetParam().signal), GetParam().status);
  EXPECT_EQ(process.pid(), -1);
  // The child was reaped by the first end(), so a second one finds nothing to wait for.
  EXPECT_EQ(process.end(), -1);
}

// In the last row printf writes no newline, so line() gives the unterminated text and then "" at
// the end twice, which shows that the end stays empty.
const ProcessRow kProcessRows[] = {
    // It ends only when its standard input does, which end() closes.
    {"EndsWhenItsInputEnds",
     {"/bin/sh", "-c", "echo first; echo second; cat; exit 3"},
     {"first", "second"},
     0,
     3},
    {"KilledBySignal",
     {"/bin/sh", "-c", "echo ready; exec sleep 1000"},
     {"ready"},
     SIGKILL,
     128 + 9},
    {"EmptyLineAtItsEnd", {"/bin/sh", "-c", "printf last"}, {"last", "", ""}, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Programs, ProcessTest, testing::ValuesIn(kProcessRows), kDescriptionName);

TEST(ProcessTest, ProgramThatCannotStartThrows) {
  EXPECT_THROW(Process({"/nonexistent/program"}), std::runtime_error);
}

// A peer on a socket: the accepted connection's other end is the child, as the user and
// running the program that its row asks for.
struct SocketPeerRow {
  std::string description;
  std::optional<std::uint32_t> user;
  std::vector<std::string> execute;
  std::uint32_t expectedUser;  // kThisUser for this process's own
  std::string expectedExe;     // /proc/self/exe when it runs no program
};

// No row uses this uid for a real user, so it marks the rows whose peer keeps this process's
// effective uid.
constexpr std::uint32_t kThisUser = 0xffffffff;
constexpr std::uint32_t kNobody = 65534;

class SocketPeerTest : public testing::TestWithParam<SocketPeerRow> {
 protected:
  void SetUp() override {
    // The user nobody must reach the socket in it.
    fs::permissions(folder_.path(), fs::perms::others_exec, fs::perm_options::add);
  }

  // folder_ is declared before socketPath_, so it already exists when socketPath_ is initialized
  // from it.
  ScratchFolder folder_{"peer"};
  std::string socketPath_ = folder_.path("peer.socket");
};

TEST_P(SocketPeerTest, IsTheAcceptedConnectionsPeer) {
  const SocketPeerRow& row = GetParam();
  if (row.user && ::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const platform::UniqueFd listener = listenAt(socketPath_);
  // This is read and write for everyone (0666), since connecting to a Unix socket needs write
  // permission on it.
  fs::permissions(socketPath_, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                  fs::perms::others_exec));  // any user connects
  const SocketPeer peer({socketPath_, row.user, row.execute});
  // The constructor returns only after the child has connected, so the connection is already
  // queued and accept does not wait.
  const platform::UniqueFd connection = acceptFrom(listener.get());
  ASSERT_TRUE(connection.valid());
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // SO_PEERCRED gives the pid and uid of the process that connected; the pid stays the child's
  // across its exec.
  ASSERT_EQ(::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size), 0);
  EXPECT_EQ(credentials.pid, peer.pid());
  EXPECT_EQ(credentials.uid, row.expectedUser == kThisUser ? ::geteuid() : row.expectedUser);
  // A child that runs nothing is a fork of this test, so its /proc exe is this test binary.
  const std::string exe =
      row.expectedExe.empty() ? fs::read_symlink("/proc/self/exe").string() : row.expectedExe;
  EXPECT_TRUE(peer.waitUntilRunning(exe)) << exe;
}

const SocketPeerRow kSocketPeerRows[] = {
    {"AsThisUserRunningNothing", std::nullopt, {}, kThisUser, ""},
    {"AsThisUserRunningAProgram", std::nullopt, {"/bin/sleep", "30"}, kThisUser, "/bin/sleep"},
    {"AsNobodyRunningNothing", kNobody, {}, kNobody, ""},
    {"AsNobodyRunningAProgram", kNobody, {"/bin/sleep", "30"}, kNobody, "/bin/sleep"},
};
INSTANTIATE_TEST_SUITE_P(Peers, SocketPeerTest, testing::ValuesIn(kSocketPeerRows),
                         kDescriptionName);

TEST_F(SocketPeerTest, SaysWhichStepFailed) {
  // Gives what() of the exception the constructor throws, or "no failure"; a peer that does start
  // is destroyed, killed and reaped at once.
  const auto failure = [&](const std::vector<std::string>& execute) -> std::string {
    try {
      SocketPeer peer({socketPath_, std::nullopt, execute});
    } catch (const std::system_error& error) {
      return error.what();
    }
    return "no failure";
  };
  // Nothing is bound at socketPath_ yet, so the child's connect fails and the message names that
  // step.
  EXPECT_NE(failure({}).find("could not connect"), std::string::npos) << failure({});
  const platform::UniqueFd listener = listenAt(socketPath_);
  // With a listener the connect succeeds, and execv of a missing path fails at the third step.
  const std::string missing = failure({"/nonexistent/program"});
  EXPECT_NE(missing.find("could not run the program"), std::string::npos) << missing;
}

TEST_F(SocketPeerTest, WaitForEndReapsAProgramThatEnds) {
  const platform::UniqueFd listener = listenAt(socketPath_);
  // sleep 0 ends soon after its exec, and waitForEnd blocks until it has ended.
  SocketPeer peer({socketPath_, std::nullopt, {"/bin/sleep", "0"}});
  const pid_t pid = peer.pid();
  peer.waitForEnd();
  EXPECT_EQ(peer.pid(), -1);
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: no such process, or at most another one's pid
  // With pid() at -1, waitUntilRunning does not poll at all and gives false at once.
  EXPECT_FALSE(peer.waitUntilRunning("/bin/sleep"));
}

TEST(RowsTest, PrintsAndNamesARowByItsDescription) {
  // The expected outcome is left empty, since only the description is printed and used as the
  // name.
  const RunRow row{"SomeRow", {"x"}, "input", {}};
  EXPECT_EQ(testing::PrintToString(row), "SomeRow");
  EXPECT_EQ(kDescriptionName(testing::TestParamInfo<RunRow>(row, 3)), "SomeRow");
}

// The sandbox's authority: which signer satisfies a requirement naming `commonName`.
struct AuthorityRow {
  std::string description;
  std::string clientCommonName;
  std::string signer;
  std::string requiredCommonName;
  bool satisfies;
};

class SandboxAuthorityTest : public testing::TestWithParam<AuthorityRow> {};

TEST_P(SandboxAuthorityTest, SignersChainAndNameAsLaidOut) {
  const AuthorityRow& row = GetParam();
  const ScratchFolder folder;
  // Writes key and certificate pairs for anchor, client, other-cn, foreign-anchor and foreign into
  // the folder; `who` is the prefix to which .key and .pem are added.
  makeSandboxAuthority(folder.path(), row.clientCommonName);
  const std::string who = folder.path(row.signer);
  ASSERT_EQ(codesign::signExecutable({who + ".key", who + ".pem", "", "com.example.A"}, "/bin/true",
                                     folder.path("signed")),
            std::nullopt);
  // The requirement names the identifier used in signing, and the common name that the leaf's
  // subject must carry.
  const auto requirement = codesign::Requirement::compile(
      "identifier com.example.A and anchor platform generic and certificate leaf[subject.CN] = "
      "\"" +
      row.requiredCommonName + "\"");
  ASSERT_TRUE(requirement);
  codesign::UniqueFd fd = codesign::openReadOnly(folder.path("signed"));
  // Verification uses anchor.pem alone, so a leaf under foreign-anchor cannot satisfy it even with
  // the right name.
  EXPECT_EQ(codesign::fileSatisfies(fd.get(), *requirement, folder.path("anchor.pem")),
            row.satisfies);
}

// In OtherNameStepsAsideForTheClient the client already has the name other-cn would get, so
// makeSandboxAuthority appends " 2" to other-cn's name, and that is the name required.
const AuthorityRow kAuthorityRows[] = {
    {"ClientSatisfies", "Example Code Signer", "client", "Example Code Signer", true},
    {"OtherNameIsAnotherName", "Example Code Signer", "other-cn", "Example Code Signer", false},
    {"OtherNameChainsToTheAnchor", "Example Code Signer", "other-cn", "Helper Sandbox Other Signer",
     true},
    {"OtherNameStepsAsideForTheClient", "Helper Sandbox Other Signer", "other-cn",
     "Helper Sandbox Other Signer 2", true},
    {"ForeignHasTheNameButAnotherRoot", "Example Code Signer", "foreign", "Example Code Signer",
     false},
};
INSTANTIATE_TEST_SUITE_P(Signers, SandboxAuthorityTest, testing::ValuesIn(kAuthorityRows),
                         kDescriptionName);

TEST(TestPkiToolTest, WritesExactlyTheSandboxFilesWithPrivateKeys) {
  const ScratchFolder folder;
  const Outcome made = run({TEST_PKI_PATH, folder.path(), "Example Code Signer"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    names.push_back(entry.path().filename());
    const auto mode = entry.status().permissions();
    // Private keys must be 0600 and every certificate 0644.
    EXPECT_EQ(mode, entry.path().extension() == ".key"
                        ? fs::perms::owner_read | fs::perms::owner_write
                        : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read)
        << entry.path();
  }
  // directory_iterator gives no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"anchor.key", "anchor.pem", "client.key", "client.pem",
                                      "foreign-anchor.key", "foreign-anchor.pem", "foreign.key",
                                      "foreign.pem", "other-cn.key", "other-cn.pem"}));
  // The test expects status 2 when the common name is left out and 1 when the folder does not
  // exist.
  EXPECT_EQ(run({TEST_PKI_PATH, folder.path()}).status, 2);
  EXPECT_EQ(run({TEST_PKI_PATH, folder.path("missing"), "Example Code Signer"}).status, 1);
}

}  // namespace
}  // namespace testkit
