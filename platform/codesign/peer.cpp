// Identifying the process at the other end of a Unix socket and checking its executable.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/codesign/codesign.hpp"
#include "platform/codesign/file_io.hpp"
#include "platform/codesign/verify.hpp"

// Linux 6.5 and later give the peer as a pidfd; Debian 12's headers predate the option.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace codesign {
namespace {

constexpr std::size_t kMaxFdinfoSize = 1 << 14;

// Debian 12's <sys/pidfd.h> declares these without C linkage, so they are called as system calls.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

struct Peer {
  UniqueFd pidfd;
  pid_t pid = 0;
};

// The process id that the pidfd `pidfd` refers to, from its "Pid:" line in fdinfo; nothing when
// the process is gone (-1) or outside this pid namespace (0).
std::optional<pid_t> pidOfPidfd(int pidfd) {
  auto info = readSmallFile("/proc/self/fdinfo/" + std::to_string(pidfd), kMaxFdinfoSize);
  if (!info) return std::nullopt;
  constexpr std::string_view kKey = "Pid:";
  std::string_view rest = *info;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    pid_t pid = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (error != std::errc() || end != line.data() + line.size() || pid <= 0) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

// The peer of the connected Unix socket `socket`, as the kernel recorded it when the connection
// was made; the pidfd pins the process so that a reused pid can be told apart later.
std::optional<Peer> identifyPeer(int socket) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) {
    Peer peer{UniqueFd(pidfd)};
    auto pid = peer.pidfd.valid() ? pidOfPidfd(pidfd) : std::nullopt;
    if (!pid) return std::nullopt;
    peer.pid = *pid;
    return peer;
  }
  if (errno != ENOPROTOOPT) return std::nullopt;

  // An older kernel: take the pid, then pin it. The process may have been replaced in between;
  // nothing here can tell.
  ucred credentials{};
  size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials || credentials.pid <= 0) {
    return std::nullopt;
  }
  Peer peer{UniqueFd(pidfdOpen(credentials.pid)), credentials.pid};
  if (!peer.pidfd.valid()) return std::nullopt;
  return peer;
}

// True while the process of `pidfd` has not been reaped, so its pid has not been reused.
bool notReaped(int pidfd) { return pidfdSendSignal(pidfd, 0) == 0; }

}  // namespace

bool peerSatisfies(int socket, const std::vector<std::string>& requirements,
                   const std::string& anchorPath) {
  try {
    std::vector<Requirement> compiled;
    for (const std::string& text : requirements) {
      if (auto requirement = Requirement::compile(text))
        compiled.push_back(std::move(*requirement));
    }
    if (compiled.empty()) return false;

    auto peer = identifyPeer(socket);
    if (!peer) return false;
    // The link itself, not the path it shows: that path may be in another mount namespace, or
    // deleted.
    UniqueFd executable = openReadOnly("/proc/" + std::to_string(peer->pid) + "/exe");
    if (!executable.valid()) return false;
    auto signer = verifiedSigner(executable.get(), anchorPath, compiled);
    // Only now, after reading: had the peer been reaped meanwhile, the pid could have named
    // another process when the executable was opened.
    return signer && notReaped(peer->pidfd.get());
  } catch (...) {
    return false;
  }
}

}  // namespace codesign
