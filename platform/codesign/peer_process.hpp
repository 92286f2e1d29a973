// A process at the other end of a Unix socket that runs a given program, for the benchmarks and
// tests of the peer check. Not part of the helper.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/codesign/file_io.hpp"

namespace codesign {

// A child that connects to a socket listening at `socketPath`, made here, and then runs
// `program` with the arguments "sleep 1000", so that the peer of the accepted connection is a
// process running `program`; killed and reaped at the end. Throws when any step fails.
class PeerRunning {
 public:
  PeerRunning(const std::string& socketPath, const std::string& program);
  PeerRunning(const PeerRunning&) = delete;
  PeerRunning& operator=(const PeerRunning&) = delete;
  ~PeerRunning();

  // connection() - The accepted end of the connection.
  int connection() const { return connection_.get(); }

 private:
  void end();

  UniqueFd listener_;
  UniqueFd connection_;
  pid_t pid_ = -1;
};

}  // namespace codesign
