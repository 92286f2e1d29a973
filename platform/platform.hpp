// The operations that the helper needs of the operating system, behind one small class so that
// the request handling can be exercised against a recording fake.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Platform {
 public:
  virtual ~Platform() = default;

  // run() - Starts `program` directly (no shell) with `arguments` after its own name, and waits,
  // without a time limit, until it ends. The child inherits the environment, working directory
  // and standard streams, and nothing else. Returns the exit status of a normal end; nothing
  // when the child was ended by a signal or could not be started.
  [[nodiscard]] virtual std::optional<int> run(const std::string& program,
                                               const std::vector<std::string>& arguments) = 0;

  // writeAtomically() - Replaces the file at `path` with `text` (mode 0644), so that it holds
  // either what it held before or the whole text, synced to disk with its folder. The text is
  // written to an unnamed file, given a name only the instant before it is renamed over `path`: a
  // kill or exit while it is written leaves nothing in the folder. Creates no folder. A
  // symbolic link at `path` is replaced, never written through. False on any failure; before
  // the rename `path` is untouched, after it only the folder's sync failed.
  [[nodiscard]] virtual bool writeAtomically(const std::string& path, std::string_view text) = 0;

  // removeItem() - Removes the file, symbolic link (not its target) or empty folder at `path`.
  // A folder that holds anything is left alone. True when the item was removed.
  [[nodiscard]] virtual bool removeItem(const std::string& path) = 0;

  // pause() - Blocks the calling thread for `duration`.
  virtual void pause(std::chrono::milliseconds duration) = 0;

  // printLine() - Puts `line` and a line feed on the buffered standard output.
  virtual void printLine(std::string_view line) = 0;

  // exitProcess() - Flushes standard output and ends the process with `status` at once, running
  // no static destructors or exit handlers: other threads may still be serving requests. A fake
  // may record the call and return; callers do nothing more after it.
  virtual void exitProcess(int status) = 0;
};

// posixPlatform() - The process-wide POSIX implementation; never destroyed.
Platform& posixPlatform();

}  // namespace platform
