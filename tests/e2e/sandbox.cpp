#include "tests/e2e/sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "resources/helper_settings.hpp"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Outcome run(const std::vector<std::string>& argv) {
  char outName[] = "/tmp/e2e-out-XXXXXX";
  char errName[] = "/tmp/e2e-err-XXXXXX";
  int out = ::mkostemp(outName, O_CLOEXEC);
  int err = ::mkostemp(errName, O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  Outcome outcome;
  pid_t child = 0;
  if (::posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  ::close(err);
  outcome.out = readFile(outName);
  outcome.err = readFile(errName);
  ::unlink(outName);
  ::unlink(errName);
  return outcome;
}

Sandbox::Sandbox() {
  // Other users' clients reach the socket and their signed programs through this folder.
  ::chmod(dir_.c_str(), 0755);
  Outcome started = run({HELPER_SANDBOX, "start", dir_.string(), HELPER_EXECUTABLE});
  if (started.status != 0) {
    throw std::runtime_error("helper-sandbox start failed: " + started.out + started.err);
  }
  running_ = true;
  address_ = started.out.substr(0, started.out.find('\n'));
}

Sandbox::~Sandbox() {
  if (running_) stop();
}

std::string Sandbox::stop() {
  running_ = false;
  Outcome stopped = run({HELPER_SANDBOX, "stop", dir_.string()});
  return stopped.out.substr(0, stopped.out.find('\n'));
}

std::vector<std::string> Sandbox::launchctlCalls() const {
  std::vector<std::string> calls;
  std::istringstream log(readFile(dir_ / "launchctl.log"));
  for (std::string line; std::getline(log, line);) calls.push_back(line);
  return calls;
}

void Sandbox::setLaunchctl(int status, double delaySeconds) {
  writeFile(dir_ / "launchctl.status", std::to_string(status) + "\n");
  writeFile(dir_ / "launchctl.delay", std::to_string(delaySeconds) + "\n");
}

fs::path Sandbox::signedCopy(const fs::path& program, const std::string& who,
                             const std::string& identifier) const {
  fs::create_directories(dir_ / "programs");
  ::chmod((dir_ / "programs").c_str(), 0755);
  fs::path copy = dir_ / "programs" / (program.filename().string() + "-" + who + "-" + identifier);
  std::vector<std::string> argv = {CODESIGN_TOOL, "--key", (dir_ / "ca" / (who + ".key")).string(),
                                   "--cert", (dir_ / "ca" / (who + ".pem")).string()};
  if (who == "client" && fs::exists(dir_ / "ca" / "chain.pem")) {
    argv.insert(argv.end(), {"--chain", (dir_ / "ca" / "chain.pem").string()});
  }
  argv.insert(argv.end(), {"--identifier", identifier, program.string(), copy.string()});
  Outcome signedOutcome = run(argv);
  if (signedOutcome.status != 0) throw std::runtime_error("codesign failed: " + signedOutcome.err);
  ::chmod(copy.c_str(), 0755);
  return copy;
}

fs::path Sandbox::signedClient() const {
  return signedCopy(HELPER_CLIENT, "client", HELPER_CLIENT_IDENTIFIER);
}

Outcome Sandbox::client(const fs::path& program, std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {program.string(), "--address", address_});
  return run(arguments);
}

}  // namespace e2e
