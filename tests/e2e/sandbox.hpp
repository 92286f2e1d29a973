// The helper running in its sandbox, and the programs that talk to it, for end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run.hpp"
#include "tests/support/scratch_folder.hpp"

namespace e2e {

using Outcome = testkit::Outcome;
using testkit::readFile;
using testkit::run;
using testkit::writeFile;

// One helper in one sandbox folder: started by the constructor, stopped by stop() or at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // stop() - Ends the helper if it still runs; "exit N" or "signal N" of the helper itself.
  std::string stop();

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& address() const { return address_; }
  // host() - Where a path as the helper sees it lies on the host ("/Library/..." only).
  std::filesystem::path host(const std::string& helperPath) const {
    return dir_ / helperPath.substr(1);
  }
  std::vector<std::string> launchctlCalls() const;
  void setLaunchctl(int status, double delaySeconds = 0);

  // signedCopy() - A copy of `program` signed under `identifier` by the signer `who` ("client",
  // "other-cn" or "foreign"), readable and runnable by any user.
  std::filesystem::path signedCopy(const std::filesystem::path& program, const std::string& who,
                                   const std::string& identifier) const;
  // signedClient() - helper-client signed as the authorized client.
  std::filesystem::path signedClient() const;
  // client() - Runs `program` as helper-client with this helper's address and `arguments`.
  Outcome client(const std::filesystem::path& program, std::vector<std::string> arguments) const;

 private:
  // Short, so that the socket's path fits in a Unix socket address.
  testkit::ScratchFolder folder_{"hs", "/tmp"};
  std::filesystem::path dir_ = folder_.path();
  std::string address_;
  bool running_ = false;
};

// A job file's text that the clients of the tests save.
inline const std::string kJobText =
    "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict/></plist>\n";

// A helper in its sandbox, the signed authorized client, and kJobText in a file for it to save.
class SandboxTest : public testing::Test {
 protected:
  void SetUp() override {
    client_ = sandbox_.signedClient();
    textFile_ = sandbox_.dir() / "job-text";
    writeFile(textFile_, kJobText);
  }
  // send() - Runs the signed client with this helper's address and `arguments`.
  Outcome send(std::vector<std::string> arguments) { return sandbox_.client(client_, arguments); }

  Sandbox sandbox_;
  std::filesystem::path client_;
  std::filesystem::path textFile_;
};

}  // namespace e2e
