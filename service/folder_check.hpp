// The folder check: the helper touches only entries below the two system job folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service {

inline constexpr std::string_view kAgentsFolder = "/Library/LaunchAgents";
inline constexpr std::string_view kDaemonsFolder = "/Library/LaunchDaemons";

// standardizedPath() - `path` with empty and "." components dropped and each ".." removing the
// component before it (at the root it stays at the root), by its text alone. Nothing for an
// empty or relative path or one holding NUL, which no check lets through.
[[nodiscard]] std::optional<std::string> standardizedPath(std::string_view path);

// checkPath() - True when `path`, standardized, names an entry strictly below one of the job
// folders: the folder's path, "/", and at least one more component.
[[nodiscard]] bool checkPath(std::string_view path);

}  // namespace service
