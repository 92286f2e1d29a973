// Running a program to its end and collecting what it wrote.
#pragma once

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

}  // namespace testkit
