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
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool refused =
      platform::retryOnInterrupt([&] {
        return ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }) < 0 &&
      errno == ECONNREFUSED;
  ::close(probe);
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

Listener::Listener(std::string serviceName)
    : Listener(serviceName, socketPathForService(serviceName)) {}

Listener::Listener(std::string /*serviceName*/, std::string socketPath)
    : socketPath_(std::move(socketPath)) {}

Listener::~Listener() {
  if (acceptor_.joinable()) {
    stopping_ = true;
    // Wakes the blocked accept() with an error.
    ::shutdown(listening_, SHUT_RDWR);
    acceptor_.join();
  }
  if (listening_ >= 0) ::close(listening_);
  std::unique_lock lock(offersMutex_);
  offersDone_.wait(lock, [this] { return offersUnderWay_ == 0; });
}

void Listener::setDelegate(ListenerDelegate& delegate) { delegate_ = &delegate; }

bool Listener::resume() {
  if (listening_ >= 0) {
    errno = EALREADY;
    return false;
  }
  if (delegate_ == nullptr) {
    errno = EINVAL;
    return false;
  }
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0) return false;
  if (!bindSocket(listening) || ::listen(listening, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(listening);
    errno = error;
    return false;
  }
  try {
    listening_ = listening;
    acceptor_ = std::thread(&Listener::acceptLoop, this);
  } catch (const std::system_error& failure) {
    ::close(listening);
    listening_ = -1;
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
    const int socket = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0) {
      offer(socket);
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
  ++offersUnderWay_;
  return true;
}

// endCheck() - Frees the place of a check for `user` that beginCheck() counted.
void Listener::endCheck(std::uint32_t user) {
  std::lock_guard lock(offersMutex_);
  const auto found = checksPerUser_.find(user);
  if (--found->second == 0) checksPerUser_.erase(found);
  --offersUnderWay_;
  offersDone_.notify_all();
}

void Listener::offer(int socket) {
  const std::optional<std::uint32_t> user = peerUser(socket);
  if (!user || !beginCheck(*user)) {
    ::close(socket);
    return;
  }
  // Only once the delegate has returned: a peer that leaves does not end its check.
  const auto offerDone = [this, user = *user] { endCheck(user); };
  try {
    std::thread([this, socket, offerDone] {
      Connection connection(socket);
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
    // No thread for this connection (std::system_error, or no memory): it alone is closed.
    ::close(socket);
    offerDone();
  }
}

void runMainLoop() {
  for (;;) ::pause();
}

}  // namespace xpc
