// The property lists that travel inside the helper's own executable.
#pragma once

#include <string_view>

namespace resources {

// infoPlist() - The helper's information property list (XML), as embedded at build time.
std::string_view infoPlist();

// launchdPlist() - The job definition under which the helper runs (XML), as embedded.
std::string_view launchdPlist();

}  // namespace resources
