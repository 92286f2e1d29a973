// Running a program to its end and collecting what it wrote, or leaving one running and talking
// to it through pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// What a finished program left: its exit status (or 128 + signal) and its two streams.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// run() - Runs `argv` directly (no shell; a name without "/" is looked up on PATH) with `input`
// as its standard input, waits for it, and collects its output. A program that cannot be
// started ends with status 127 and says why on its standard error.
Outcome run(const std::vector<std::string>& argv, std::string_view input = {});

// A program left running, with a pipe to its standard input and one from its standard output;
// its standard error is this process's. Killed and reaped when destroyed.
class Process {
 public:
  // Process() - Starts `argv` as run() does; throws when it cannot be started.
  explicit Process(const std::vector<std::string>& argv);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // pid() - Its process id; -1 once it has been reaped.
  [[nodiscard]] pid_t pid() const { return pid_; }

  // line() - The next line of its standard output, without the newline; empty at its end.
  std::string line();

  // end() - Closes its standard input, sends it `signal` (0 for none) and waits for it; gives its
  // exit status (or 128 + signal), -1 when it had already been reaped.
  int end(int signal = 0);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace testkit
