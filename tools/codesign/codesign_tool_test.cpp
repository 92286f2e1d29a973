// The signing tool, run as a program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "platform/codesign/codesign.hpp"
#include "platform/codesign/file_io.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/run.hpp"
#include "tests/support/test_pki.hpp"

namespace codesign {
namespace {

using namespace testkit;
using testkit::PrintTo;

using ToolRun = testkit::Outcome;

// Runs the built signing tool as a separate program, found at CODESIGN_TOOL_PATH, through
// testkit::run, then checks its exit status, its standard error and its output file. Once per
// suite it makes one scratch folder and one test PKI, and copies /bin/sleep there with mode 0755
// as the program to sign. The success test checks that the signed copy keeps the input's mode and
// bytes as a prefix, and that it satisfies the test requirement against the test anchor. It then
// checks that signing the result again is refused and leaves the file untouched. The parameterised
// test fills placeholder words with the fixture's files and expects status 2, a message, and no
// output file.
class ToolTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ScratchFolder>();
    pki_ = std::make_unique<TestPki>(*folder_);
    input_ = folder_->path("program");
    writeFile(input_, readFile("/bin/sleep"), 0755);
  }
  static void TearDownTestSuite() {
    // Released in reverse order of creation: the PKI's files were written into the folder.
    pki_.reset();
    folder_.reset();
  }

  // Runs the tool with `arguments`.
  static ToolRun run(std::vector<std::string> arguments) {
    // The tool path becomes argv[0], so `arguments` holds only the words after the program name.
    arguments.insert(arguments.begin(), CODESIGN_TOOL_PATH);
    return testkit::run(arguments);
  }

  static inline std::unique_ptr<ScratchFolder> folder_;
  static inline std::unique_ptr<TestPki> pki_;
  static inline std::string input_;
};

TEST_F(ToolTest, WritesASignedCopyThatSatisfiesTheRequirement) {
  const std::string output = folder_->path("signed-program");
  ToolRun run = ToolTest::run({"--key", pki_->good.keyPath, "--cert", pki_->good.certificatePath,
                               "--chain", pki_->good.chainPath, "--identifier",
                               std::string(kTestIdentifier), input_, output});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");

  struct stat status;
  ASSERT_EQ(::stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  std::string signedBytes = readFile(output);
  // The input's bytes must survive unchanged at the start of the output; only what follows them
  // may differ.
  EXPECT_EQ(signedBytes.substr(0, readFile(input_).size()), readFile(input_));
  UniqueFd fd = openReadOnly(output);
  EXPECT_TRUE(fileSatisfies(fd.get(), *Requirement::compile(kTestRequirement), pki_->anchorPath));

  // Input and output are the same already-signed file: the tool must refuse it by name and leave
  // its bytes exactly as they were.
  ToolRun again = ToolTest::run({"--key", pki_->good.keyPath, "--cert", pki_->good.certificatePath,
                                 "--chain", pki_->good.chainPath, "--identifier",
                                 std::string(kTestIdentifier), output, output});
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("already carries a signature"), std::string::npos) << again.err;
  EXPECT_EQ(readFile(output), signedBytes);
}

struct RefusalRow {
  std::string description;
  // Words of the command line; {key}, {cert}, {chain}, {in} and {other-key} stand for files of
  // the test, {out} for the output that must not appear.
  std::vector<std::string> arguments;
};

class ToolRefusalTest : public ToolTest, public testing::WithParamInterface<RefusalRow> {};

TEST_P(ToolRefusalTest, ExitsWithTwoAndAMessage) {
  const std::string output = folder_->path("refused-output");
  const std::map<std::string, std::string> files{{"{key}", pki_->good.keyPath},
                                                 {"{cert}", pki_->good.certificatePath},
                                                 {"{chain}", pki_->good.chainPath},
                                                 {"{in}", input_},
                                                 {"{other-key}", pki_->otherName.keyPath},
                                                 {"{out}", output}};
  std::vector<std::string> arguments;
  // Only words equal to a placeholder are replaced; "{out}.missing" matches no key and stays
  // literal, naming a file that does not exist.
  for (const std::string& word : GetParam().arguments) {
    auto file = files.find(word);
    arguments.push_back(file == files.end() ? word : file->second);
  }

  ToolRun run = ToolTest::run(arguments);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err, "");
  // A refused run must not leave even a partial output file behind.
  EXPECT_NE(::access(output.c_str(), F_OK), 0);
}

// The first eight rows fail in argument parsing; the last four parse but are refused during
// signing: a malformed identifier, a key not matching the certificate, a key file given as the
// chain, and an absent input.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ToolRefusalTest,
    testing::Values(
        RefusalRow{"NoArguments", {}},
        RefusalRow{"MissingIdentifier", {"--key", "{key}", "--cert", "{cert}", "{in}", "{out}"}},
        RefusalRow{"MissingKey",
                   {"--cert", "{cert}", "--identifier", "com.example.A", "{in}", "{out}"}},
        RefusalRow{"UnknownOption",
                   {"--key", "{key}", "--cert", "{cert}", "--identifier", "com.example.A",
                    "--force", "{in}", "{out}"}},
        RefusalRow{"OptionWithoutValue",
                   {"--key", "{key}", "--cert", "{cert}", "{in}", "{out}", "--identifier"}},
        RefusalRow{"OptionGivenTwice",
                   {"--key", "{key}", "--key", "{key}", "--cert", "{cert}", "--identifier",
                    "com.example.A", "{in}", "{out}"}},
        RefusalRow{"OnlyInput",
                   {"--key", "{key}", "--cert", "{cert}", "--identifier", "com.example.A", "{in}"}},
        RefusalRow{"ThreePaths",
                   {"--key", "{key}", "--cert", "{cert}", "--identifier", "com.example.A", "{in}",
                    "{in}", "{out}"}},
        RefusalRow{"IdentifierNotReverseDns",
                   {"--key", "{key}", "--cert", "{cert}", "--identifier", "com..example", "{in}",
                    "{out}"}},
        RefusalRow{"KeyOfAnotherCertificate",
                   {"--key", "{other-key}", "--cert", "{cert}", "--identifier", "com.example.A",
                    "{in}", "{out}"}},
        RefusalRow{"ChainWithoutCertificates",
                   {"--key", "{key}", "--cert", "{cert}", "--chain", "{key}", "--identifier",
                    "com.example.A", "{in}", "{out}"}},
        RefusalRow{"InputMissing",
                   {"--key", "{key}", "--cert", "{cert}", "--identifier", "com.example.A",
                    "{out}.missing", "{out}"}}),
    testkit::kDescriptionName);

}  // namespace
}  // namespace codesign
