#include "tests/e2e/sandbox.hpp"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include "resources/helper_settings.hpp"

namespace e2e {

namespace fs = std::filesystem;

Sandbox::Sandbox() {
  // Other users' clients reach the socket and their signed programs through this folder.
  ::chmod(dir_.c_str(), 0755);
  // The start command prints the helper's address as its first line; a failed start throws, so
  // every constructed Sandbox has a running helper.
  Outcome started = run({HELPER_SANDBOX, "start", dir_.string(), HELPER_EXECUTABLE});
  if (started.status != 0) {
    throw std::runtime_error("helper-sandbox start failed: " + started.out + started.err);
  }
  // Set only after a successful start, so the destructor never stops a helper that was not
  // started.
  running_ = true;
  address_ = started.out.substr(0, started.out.find('\n'));
}

Sandbox::~Sandbox() {
  // Stops the helper here only if the test did not call stop() itself.
  if (running_) stop();
}

std::string Sandbox::stop() {
  // Cleared before stopping, so a test's own stop() is not repeated by the destructor.
  running_ = false;
  Outcome stopped = run({HELPER_SANDBOX, "stop", dir_.string()});
  // Only the first line is returned, such as "exit 0" after a quit or "signal 9" after a SIGKILL.
  return stopped.out.substr(0, stopped.out.find('\n'));
}

std::vector<std::string> Sandbox::launchctlCalls() const {
  std::vector<std::string> calls;
  // The log is read afresh on each call, so calls logged since the last read show up; each line is
  // one call, such as "unload -w /Library/LaunchAgents/job.plist".
  std::istringstream log(readFile(dir_ / "launchctl.log"));
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  return calls;
}

// Both files are rewritten on every call, so a delay left from an earlier call is replaced too; a
// delay of 0.5 is written as "0.500000".
void Sandbox::setLaunchctl(int status, double delaySeconds) {
  writeFile(dir_ / "launchctl.status", std::to_string(status) + "\n");
  writeFile(dir_ / "launchctl.delay", std::to_string(delaySeconds) + "\n");
}

fs::path Sandbox::signedCopy(const fs::path& program, const std::string& who,
                             const std::string& identifier) const {
  fs::create_directories(dir_ / "programs");
  ::chmod((dir_ / "programs").c_str(), 0755);
  // The name joins program, signer and identifier, so the busctl copy signed by "client" and a
  // client copy signed by "other-cn" never overwrite each other.
  fs::path copy = dir_ / "programs" / (program.filename().string() + "-" + who + "-" + identifier);
  std::vector<std::string> argv = {CODESIGN_TOOL, "--key", (dir_ / "ca" / (who + ".key")).string(),
                                   "--cert", (dir_ / "ca" / (who + ".pem")).string()};
  // The chain file is passed only when signing with the "client" key, and only if that file
  // exists.
  if (who == "client" && fs::exists(dir_ / "ca" / "chain.pem")) {
    argv.insert(argv.end(), {"--chain", (dir_ / "ca" / "chain.pem").string()});
  }
  argv.insert(argv.end(), {"--identifier", identifier, program.string(), copy.string()});
  Outcome signedOutcome = run(argv);
  // A signing failure throws with the tool's error output instead of handing back an unsigned
  // path.
  if (signedOutcome.status != 0) throw std::runtime_error("codesign failed: " + signedOutcome.err);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

fs::path Sandbox::signedClient() const {
  return signedCopy(HELPER_CLIENT, "client", HELPER_CLIENT_IDENTIFIER);
}

// The program, the flag and the helper's address go before the test's own arguments.
Outcome Sandbox::client(const fs::path& program, std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {program.string(), "--address", address_});
  return run(arguments);
}

}  // namespace e2e
