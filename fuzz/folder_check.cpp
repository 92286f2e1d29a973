// The folder check over arbitrary path text: standardizing is idempotent and leaves only plain
// components, a path passes exactly when its standardized form does, and whatever passes lies
// strictly below a job folder.
#include "service/folder_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto standard = service::standardizedPath(path);
  const bool passes = service::checkPath(path);

  // Only empty, relative and NUL-holding paths may lack a standardized form, so "/../.." must
  // still standardize.
  const bool refusable = path.empty() || path.front() != '/' || path.find('\0') != path.npos;
  fuzz::require(standard.has_value() != refusable,
                "exactly empty, relative and NUL-holding paths have no standardized form");
  if (!standard) {
    fuzz::require(!passes, "a path with no standardized form is refused");
    return 0;
  }

  fuzz::require(standard->front() == '/', "a standardized path is absolute");
  // "/" is the one standardized path allowed to end in a slash.
  fuzz::require(*standard == "/" || standard->back() != '/', "no trailing slash but the root's");
  // The loop steps past one component and its slash each pass, and the last component, having no
  // slash, empties `rest`.
  std::string_view rest = std::string_view(*standard).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    fuzz::require(!component.empty() && component != "." && component != "..",
                  "a standardized path has no empty, \".\" or \"..\" component");
    rest.remove_prefix(slash == rest.npos ? rest.size() : slash + 1);
  }

  fuzz::require(service::standardizedPath(*standard) == standard, "standardizing is idempotent");
  fuzz::require(service::checkPath(*standard) == passes,
                "a path passes exactly when its standardized form passes");
  // Together with the next check, this makes passing equal to the separately written rule applied
  // to the standardized path. By that rule "/Library/LaunchAgents" itself leaves nothing after the
  // folder and must be refused.
  fuzz::require(!passes || fuzz::isStrictlyBelowJobFolder(*standard),
                "a path that passes lies strictly below a job folder");
  fuzz::require(passes || !fuzz::isStrictlyBelowJobFolder(*standard),
                "a path strictly below a job folder passes");
  return 0;
}
