// A stand-in child for the run() tests. It writes what it was given to the file named by
// STUB_OUT: one line "arg <text>" per argument, one line "fd <n>" per open descriptor, and
// "sigterm blocked" when SIGTERM is blocked. Then it ends as STUB_END asks: "signal" raises
// SIGTERM, a number is the exit status.
#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("STUB_OUT");
  if (out == nullptr) return 100;
  std::string report;
  for (int i = 1; i < argc; ++i) report += std::string("arg ") + argv[i] + "\n";

  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 101;
  while (dirent* entry = readdir(fds)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || std::stoi(name) == dirfd(fds)) continue;
    report += "fd " + name + "\n";
  }
  closedir(fds);

  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  if (sigismember(&blocked, SIGTERM)) report += "sigterm blocked\n";

  std::ofstream(out) << report;

  const char* end = std::getenv("STUB_END");
  std::string how = end ? end : "0";
  if (how == "signal") raise(SIGTERM);
  return std::atoi(how.c_str());
}
