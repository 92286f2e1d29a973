#include "platform/xpc/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_io.hpp"
#include "platform/xpc/sd_bus_ptr.hpp"
#include "platform/xpc/wire.hpp"

namespace xpc {
namespace {

// Another uid than the server's may call only members marked unprivileged; who may connect at
// all is the delegate's decision, made before the bus exists.
constexpr std::uint64_t kCallableByAnyone = SD_BUS_VTABLE_UNPRIVILEGED;

// sd_bus_process() fails once for a call it cannot answer (GetMachineId without a machine id)
// and then goes on. For input it cannot read (a malformed or oversized message) it fails again
// and again without reading anything more: the connection is then closed, not spun on.
constexpr int kMaxFailuresInARow = 16;

// The most replies that one connection may hold for its peer: replies queued but not yet taken
// by the socket, and replies still owed by calls being carried out. Once it holds that many, no
// further request of that peer is read until the peer has taken some: a peer that never reads
// cannot make us carry out requests whose replies would then have nowhere to go (sd-bus refuses
// to queue more than a fixed number of messages), nor make us hold ever more memory. A peer
// that reads never gets here: the socket's own buffer, which sd-bus enlarges, takes the replies
// first. A few dozen replies (and the calls they answer) is a few kilobytes per connection.
constexpr std::uint64_t kMostRepliesHeld = 64;

// The answer to one call, on its way from a Reply to the connection's thread. No value: the
// exported object failed.
struct Answer {
  std::uint64_t call;
  std::optional<bool> value;
};

// Answers may be made on any thread, but only the connection's thread may touch the bus: they
// wait here, and an eventfd wakes the connection's thread to send them.
class Outbox {
 public:
  Outbox() : wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // valid() - False when no eventfd could be made.
  [[nodiscard]] bool valid() const { return wakeup_.valid(); }

  [[nodiscard]] int wakeup() const { return wakeup_.get(); }

  // post() - Queues `answer` and wakes the connection's thread; dropped once the connection
  // has ended.
  void post(Answer answer) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    answers_.push_back(answer);
    const std::uint64_t one = 1;
    (void)platform::retryOnInterrupt([&] { return ::write(wakeup_.get(), &one, sizeof one); });
  }

  // take() - Every answer queued so far, oldest first.
  [[nodiscard]] std::vector<Answer> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(answers_, {});
  }

  // close() - From now on answers are dropped.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    answers_.clear();
  }

  // clearWakeup() - Consumes the wake-ups posted so far.
  void clearWakeup() {
    std::uint64_t count = 0;
    (void)platform::retryOnInterrupt([&] { return ::read(wakeup_.get(), &count, sizeof count); });
  }

 private:
  const platform::UniqueFd wakeup_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Answer> answers_;
};

// Behind one Reply: only the first answer is posted.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<Outbox> outbox, std::uint64_t call)
      : outbox_(std::move(outbox)), call_(call) {}

  void give(std::optional<bool> value) {
    if (!given_.exchange(true)) outbox_->post({call_, value});
  }

 private:
  const std::shared_ptr<Outbox> outbox_;
  const std::uint64_t call_;
  std::atomic<bool> given_{false};
};

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
}

// busctl and gdbus greet the message bus before anything else and want a unique name back.
int answerHello(sd_bus_message* call, void* /*userdata*/, sd_bus_error* /*error*/) {
  static std::atomic<std::uint64_t> lastName{0};
  try {
    const std::string name = ":1." + std::to_string(++lastName);
    return sd_bus_reply_method_return(call, "s", name.c_str());
  } catch (const std::bad_alloc&) {
    return -ENOMEM;  // nothing may unwind into sd-bus, which is C
  }
}

const sd_bus_vtable kMessageBusVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Hello", "", "s", answerHello, kCallableByAnyone),
    SD_BUS_VTABLE_END,
};

// The exported interface on one started bus, which it owns, served on the calling thread.
class Server {
 public:
  Server(ClosingBusPtr bus, Interface interface, Method object, std::shared_ptr<Outbox> outbox)
      : bus_(std::move(bus)),
        interface_(std::move(interface)),
        object_(std::move(object)),
        outbox_(std::move(outbox)),
        vtable_{
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD(interface_.member.c_str(), "a{sv}", "b", onCall, kCallableByAnyone),
            SD_BUS_VTABLE_END,
        } {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bus goes first, while the vtable and names that it points into still exist; calls still
  // unanswered hold it, so they are let go before it.
  ~Server() {
    waiting_.clear();
    // Replies made from now on, by requests that outlive their peer, are dropped.
    outbox_->close();
    // Nothing is flushed: the peer has gone, or sends what cannot be read and might not read
    // either, and a flush would wait for it without end.
    bus_.reset();
  }

  // exportObjects() - False when the interface cannot be exported (an invalid name).
  [[nodiscard]] bool exportObjects() {
    return sd_bus_add_object_vtable(bus_.get(), nullptr, "/", interface_.name.c_str(), vtable_,
                                    this) >= 0 &&
           sd_bus_add_object_vtable(bus_.get(), nullptr, "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", kMessageBusVtable, nullptr) >= 0;
  }

  // run() - Serves calls until the peer disconnects or sends what cannot be read, or a reply
  // cannot be queued.
  void run() {
    int failuresInARow = 0;
    for (;;) {
      if (!sendAnswers()) return;
      if (!hasRoomForAnotherReply()) {
        if (closing_ || !waitForRoom()) return;
        continue;
      }
      const int progress = sd_bus_process(bus_.get(), nullptr);
      if (closing_ || sd_bus_is_open(bus_.get()) <= 0) return;
      if (progress < 0) {
        if (++failuresInARow == kMaxFailuresInARow) return;
        continue;
      }
      failuresInARow = 0;
      if (progress == 0 && !waitForWork()) return;
    }
  }

 private:
  static int onCall(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto& server = *static_cast<Server*>(userdata);
    try {
      return server.dispatch(call, error);
    } catch (...) {
      // Nothing may unwind into sd-bus, which is C.
      return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "The call could not be carried out.");
    }
  }

  int dispatch(sd_bus_message* call, sd_bus_error* error) {
    if (!hasRoomForAnotherReply()) {
      // Read while replies were only being sent (waitForRoom() lets sd-bus write, and sd-bus
      // reads only when it could write nothing): its reply would have nowhere to go. It is not
      // carried out; the connection is closed instead, which the peer sees.
      closing_ = true;
      return 1;
    }
    plist::Dictionary dictionary;
    try {
      dictionary = wire::readDictionary(call);
    } catch (const Error& refused) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, refused.what());
    }
    const std::uint64_t id = nextCall_++;
    auto pending = std::make_shared<PendingReply>(outbox_, id);
    waiting_.try_emplace(id, MessagePtr(sd_bus_message_ref(call)));
    try {
      object_(dictionary, [pending](bool value) { pending->give(value); });
    } catch (...) {
      pending->give(std::nullopt);
    }
    return 1;  // answered later, from the outbox
  }

  // sendAnswers() - Queues the reply of every answer posted so far. False when one could not be
  // queued while the peer is still there: the connection is then to be closed, so that the
  // peer learns that no answer will come rather than wait for it.
  [[nodiscard]] bool sendAnswers() {
    for (const Answer& answer : outbox_->take()) {
      const auto found = waiting_.find(answer.call);
      if (found == waiting_.end()) continue;
      const MessagePtr call = std::move(found->second);
      waiting_.erase(found);
      const int sent = answer.value
                           ? sd_bus_reply_method_return(call.get(), "b", *answer.value ? 1 : 0)
                           : sd_bus_reply_method_errorf(call.get(), SD_BUS_ERROR_FAILED,
                                                        "The call could not be carried out.");
      // A peer that has gone cannot be answered; the call has still run to its end.
      if (sent < 0 && sd_bus_is_open(bus_.get()) > 0) return false;
    }
    return true;
  }

  // hasRoomForAnotherReply() - True while the replies this connection holds for its peer, sent
  // or owed, are fewer than kMostRepliesHeld.
  [[nodiscard]] bool hasRoomForAnotherReply() {
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus_.get(), &queued) < 0) {
      closing_ = true;  // no longer a usable bus
      return false;
    }
    return queued + waiting_.size() < kMostRepliesHeld;
  }

  // waitForRoom() - While the connection holds as many replies as it may, waits without reading
  // until the socket can take more of them or an answer is posted, then sends what it can. False
  // when the peer has gone.
  bool waitForRoom() {
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus_.get(), &queued) < 0) return false;
    // Without queued replies, the socket is watched only for the peer's hanging up.
    pollfd watched[] = {
        {sd_bus_get_fd(bus_.get()), static_cast<short>(queued > 0 ? POLLOUT : 0), 0},
        {outbox_->wakeup(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) return errno == EINTR;
    if (watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    if (watched[1].revents & POLLIN) outbox_->clearWakeup();
    if ((watched[0].revents & POLLOUT) == 0) return true;
    // sd-bus writes queued messages first, and reads only when it could write none of them. A
    // Unix socket is writable once three quarters of its buffer are free, room for many
    // replies, so it writes some and reads nothing; dispatch() guards the case where it did not.
    (void)sd_bus_process(bus_.get(), nullptr);
    return sd_bus_is_open(bus_.get()) > 0;
  }

  // waitForWork() - Waits until the bus has something to do, or an answer was posted.
  bool waitForWork() {
    const int events = sd_bus_get_events(bus_.get());
    if (events < 0) return false;
    std::uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(bus_.get(), &until) < 0) return false;
    int timeoutMs = -1;
    if (until != UINT64_MAX) {
      const std::uint64_t now = monotonicMicroseconds();
      const std::uint64_t left = until > now ? (until - now + 999) / 1000 : 0;
      timeoutMs = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd watched[] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(events), 0},
                        {outbox_->wakeup(), POLLIN, 0}};
    if (::poll(watched, 2, timeoutMs) < 0) return errno == EINTR;
    if (watched[1].revents & POLLIN) outbox_->clearWakeup();
    return true;
  }

  ClosingBusPtr bus_;
  const Interface interface_;
  const Method object_;
  const std::shared_ptr<Outbox> outbox_;
  std::map<std::uint64_t, MessagePtr> waiting_;  // unanswered calls by id
  std::uint64_t nextCall_ = 0;
  bool closing_ = false;  // set from within sd-bus, which is left before the connection closes
  const sd_bus_vtable vtable_[3];
};

// startServerBus() - A started sd-bus server on `socket`, which it then owns; null on failure,
// with the socket closed.
ClosingBusPtr startServerBus(platform::UniqueFd socket) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return nullptr;
  BusPtr unstarted(raw);
  if (sd_bus_set_fd(unstarted.get(), socket.get(), socket.get()) < 0) return nullptr;
  // From here on the bus owns the socket, and closing the bus closes it.
  (void)socket.release();
  ClosingBusPtr bus(unstarted.release());
  sd_id128_t id{};
  if (sd_id128_randomize(&id) < 0 || sd_bus_set_server(bus.get(), 1, id) < 0 ||
      sd_bus_negotiate_fds(bus.get(), 0) < 0 || sd_bus_start(bus.get()) < 0) {
    return nullptr;
  }
  return bus;
}

}  // namespace

void Connection::setExportedInterface(Interface interface) { interface_ = std::move(interface); }

void Connection::setExportedObject(Method object) { object_ = std::move(object); }

void Connection::resume() { resumed_ = true; }

void Connection::serve(bool accepted) {
  if (!accepted || !resumed_ || !object_) return;  // the destructor closes the socket
  const auto outbox = std::make_shared<Outbox>();
  if (!outbox->valid()) return;
  // libsystemd fills some process-wide state on first use without a lock (the key its hash
  // tables copy when they are made), so connections set up their buses one at a time; serving
  // needs no lock.
  static std::mutex setupMutex;
  std::unique_lock setup(setupMutex);
  ClosingBusPtr bus = startServerBus(std::move(socket_));
  if (bus == nullptr) return;
  Server server(std::move(bus), std::move(interface_), std::move(object_), outbox);
  const bool exported = server.exportObjects();
  setup.unlock();
  if (exported) server.run();
}

}  // namespace xpc
