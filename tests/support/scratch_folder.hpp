// A folder of a test's own, and the whole-file reads and writes that tests do in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

// A fresh folder (mode 0700) made with mkdtemp, removed with everything in it when the owner
// goes, also when an assertion ended the test early.
class ScratchFolder {
 public:
  // ScratchFolder() - Makes `parent`/`prefix`-XXXXXX; an empty `parent` is the temporary folder.
  explicit ScratchFolder(std::string_view prefix = "test",
                         const std::filesystem::path& parent = {});
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  // path() - The folder's path joined with `name`, or the folder itself for an empty name.
  std::string path(std::string_view name = {}) const;

 private:
  std::string path_;
};

// readFile() - The whole file at `path`; fails the test (and gives "") when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// writeFile() - Replaces the file at `path` with `bytes` and gives it `mode`; throws on failure.
void writeFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace testkit
