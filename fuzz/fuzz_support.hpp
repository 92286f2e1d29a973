// What the fuzz targets share: a check that stops the run at once, and the job folders' rule
// stated afresh, apart from the code under test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace fuzz {

// require() - Ends the run with a report when an invariant does not hold, so that libFuzzer
// keeps the input that broke it.
inline void require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

// isStrictlyBelowJobFolder() - True when `path` is a job folder, "/", and one or more
// components, none of them empty, "." or "..", and no NUL anywhere: the only paths the helper
// may change.
inline bool isStrictlyBelowJobFolder(std::string_view path) {
  for (std::string_view folder : {"/Library/LaunchAgents/", "/Library/LaunchDaemons/"}) {
    if (!path.starts_with(folder)) continue;
    std::string_view rest = path.substr(folder.size());
    if (rest.empty() || rest.find('\0') != std::string_view::npos) return false;
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view component = rest.substr(0, slash);
      if (component.empty() || component == "." || component == "..") return false;
      if (slash == std::string_view::npos) return true;
      rest.remove_prefix(slash + 1);
    }
  }
  return false;
}

}  // namespace fuzz
