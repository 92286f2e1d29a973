// The one exception of the IPC layer.
#pragma once

#include <stdexcept>

namespace xpc {

// A call or connection that could not be made, or a value that has no form on the wire.
class Error : public std::runtime_error {
  using runtime_error::runtime_error;
};

}  // namespace xpc
