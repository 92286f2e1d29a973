#include "platform/xpc/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include "platform/posix_io.hpp"

namespace xpc {
namespace {

// While the process is out of descriptors or memory, accept() fails at once for as long as the
// connection waits in the backlog; pausing keeps the accept thread from spinning.
constexpr auto kPauseWhenOutOfResources = std::chrono::milliseconds(100);

// unixAddress() - The address of `path`; false (errno ENAMETOOLONG) when it does not fit.
bool unixAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// isStaleSocket() - True when the socket file at `address` is left over from an earlier run:
// nothing accepts on it any more. Any other file, or a socket something still accepts on, is
// not ours to remove (errno EADDRINUSE).
bool isStaleSocket(const sockaddr_un& address) {
  struct stat status {};
  if (::lstat(address.sun_path, &status) != 0) return false;
  if (!S_ISSOCK(status.st_mode)) {
    errno = EADDRINUSE;
    return false;
  }
  const platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  const bool refused =
      platform::retryOnInterrupt([&] {
        return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) < 0 &&
      errno == ECONNREFUSED;
  if (!refused) errno = EADDRINUSE;
  return refused;
}

// peerUser() - The user of the process that connected `socket`, as the kernel recorded it when
// it connected; nothing when the kernel does not say.
std::optional<std::uint32_t> peerUser(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

bool isOutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

Listener::Listener(const std::string& serviceName)
    : Listener(SocketPath{socketPathForService(serviceName)}) {}

Listener::Listener(SocketPath socketPath) : socketPath_(std::move(socketPath.path)) {}

Listener::~Listener() {
  if (acceptor_.joinable()) {
    stopping_ = true;
    // Wakes the blocked accept() with an error.
    ::shutdown(listening_.get(), SHUT_RDWR);
    acceptor_.join();
  }
  listening_ = platform::UniqueFd();
  std::unique_lock lock(offersMutex_);
  offersDone_.wait(lock, [this] { return checksPerUser_.empty(); });
}

void Listener::setDelegate(ListenerDelegate& delegate) { delegate_ = &delegate; }

bool Listener::resume() {
  if (listening_.valid()) {
    errno = EALREADY;
    return false;
  }
  if (delegate_ == nullptr) {
    errno = EINVAL;
    return false;
  }
  platform::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening.valid()) return false;
  if (!bindSocket(listening.get()) || ::listen(listening.get(), SOMAXCONN) != 0) {
    const int error = errno;
    listening = platform::UniqueFd();
    errno = error;
    return false;
  }
  try {
    listening_ = std::move(listening);
    acceptor_ = std::thread(&Listener::acceptLoop, this);
  } catch (const std::system_error& failure) {
    listening_ = platform::UniqueFd();
    errno = failure.code().value();
    return false;
  }
  return true;
}

bool Listener::bindSocket(int socket) {
  sockaddr_un address;
  if (!unixAddress(socketPath_, address)) return false;
  const auto bindTo = [&] {
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  if (!bindTo()) {
    if (errno != EADDRINUSE || !isStaleSocket(address)) return false;
    if (::unlink(address.sun_path) != 0 && errno != ENOENT) return false;
    if (!bindTo()) return false;
  }
  // Anyone may connect: the delegate, not the file mode, decides whom to serve.
  return ::chmod(address.sun_path, 0666) == 0;
}

void Listener::acceptLoop() {
  for (;;) {
    platform::UniqueFd socket(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (socket.valid()) {
      offer(std::move(socket));
      continue;
    }
    if (stopping_) return;
    if (isOutOfResources(errno)) std::this_thread::sleep_for(kPauseWhenOutOfResources);
    // Anything else (EINTR, a peer that gave up while waiting) concerns one connection only.
  }
}

// A check holds a thread and a few descriptors for as long as the delegate takes, and a delegate
// that reads the peer's program takes, on a file system whose reads stall (which an ordinary
// user can often mount), until the file system gives up, whether or not the peer is still there.
// The bound per user keeps one user from tying up threads and descriptors without limit, and so
// from keeping another user's client from being served. A client makes one connection per
// request and its check takes milliseconds, so even one sending requests in parallel has only a
// few under check at once; 16 is well above that, and 16 stalled checks hold 16 threads and
// about 50 descriptors. There is no bound over all users: it would be one pool that a single
// user could fill, which is the very denial the bound per user prevents.
//
// beginCheck() - Counts a check for `user`; false, counting nothing, when the user has the most.
bool Listener::beginCheck(std::uint32_t user) {
  std::lock_guard lock(offersMutex_);
  try {
    int& checks = checksPerUser_[user];
    if (checks >= kMaxChecksPerUser) return false;
    ++checks;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// endCheck() - Frees the place of a check for `user` that beginCheck() counted.
void Listener::endCheck(std::uint32_t user) {
  std::lock_guard lock(offersMutex_);
  const auto found = checksPerUser_.find(user);
  if (--found->second == 0) checksPerUser_.erase(found);
  offersDone_.notify_all();
}

void Listener::offer(platform::UniqueFd socket) {
  const std::optional<std::uint32_t> user = peerUser(socket.get());
  if (!user || !beginCheck(*user)) return;
  // Only once the delegate has returned: a peer that leaves does not end its check.
  const auto offerDone = [this, user = *user] { endCheck(user); };
  try {
    std::thread([this, socket = std::move(socket), offerDone]() mutable {
      Connection connection(std::move(socket));
      bool accepted = false;
      try {
        accepted = delegate_.load()->shouldAcceptNewConnection(*this, connection);
      } catch (...) {
        // A delegate that cannot decide refuses.
      }
      offerDone();
      try {
        connection.serve(accepted);
      } catch (...) {
        // Out of memory while setting up: the connection closes, the others go on.
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread for this connection (std::system_error, or no memory): it alone is closed,
    // with the thread's copy of its socket.
    offerDone();
  }
}

void runMainLoop() {
  for (;;) ::pause();
}

}  // namespace xpc
