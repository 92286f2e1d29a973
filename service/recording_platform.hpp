// A Platform for tests: records every call as one line of text, in order, and answers as told.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace service {

class RecordingPlatform : public platform::Platform {
 public:
  // What the operations answer; a command word missing from `runStatus` exits with status 0.
  std::map<std::string, std::optional<int>> runStatus;
  bool writeSucceeds = true;
  bool removeSucceeds = true;

  // record() - Adds a line of the test's own, such as a reply, to the same sequence.
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(line));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::optional<int> run(const std::string& program,
                         const std::vector<std::string>& arguments) override {
    std::string line = "run " + program;
    for (const std::string& argument : arguments) line += " [" + argument + "]";
    record(line);
    if (arguments.empty() || !runStatus.contains(arguments.front())) return 0;
    return runStatus.at(arguments.front());
  }
  bool writeAtomically(const std::string& path, std::string_view text) override {
    record("write " + path + " <" + std::string(text) + ">");
    return writeSucceeds;
  }
  bool removeItem(const std::string& path) override {
    record("remove " + path);
    return removeSucceeds;
  }
  void pause(std::chrono::milliseconds duration) override {
    record("pause " + std::to_string(duration.count()) + "ms");
  }
  void printLine(std::string_view line) override { record("print " + std::string(line)); }
  void exitProcess(int status) override { record("exit " + std::to_string(status)); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace service
