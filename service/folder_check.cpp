/*
 * Standardizes an absolute path by its text alone, then accepts it only when it lies strictly
 * inside one of the two job folders. checkPath always standardizes first, so ".." components and
 * repeated separators are resolved before the prefix test sees the path.
 */
#include "service/folder_check.hpp"

#include <vector>

namespace service {
namespace {

bool isStrictlyBelow(std::string_view path, std::string_view folder) {
  // The size test rejects the folder itself; the '/' test rejects siblings such as
  // "/Library/LaunchAgentsX/a".
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

std::optional<std::string> standardizedPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    // For the last component `slash` is npos, so the whole rest is consumed and the loop ends.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // At the root ".." pops nothing, so "/../.." becomes "/".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  if (kept.empty()) return "/";
  std::string result;
  for (std::string_view component : kept) {
    result += '/';
    result += component;
  }
  return result;
}

bool checkPath(std::string_view path) {
  std::optional<std::string> standard = standardizedPath(path);
  return standard &&
         (isStrictlyBelow(*standard, kAgentsFolder) || isStrictlyBelow(*standard, kDaemonsFolder));
}

}  // namespace service
