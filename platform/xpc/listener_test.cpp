#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/xpc.hpp"
#include "tests/support/rows.hpp"
#include "tests/support/run.hpp"
#include "tests/support/scratch_folder.hpp"
#include "tests/support/socket_peer.hpp"

namespace xpc {
namespace {

using testkit::PrintTo;

namespace fs = std::filesystem;
using plist::Array;
using plist::Data;
using plist::Dictionary;
using plist::Value;

const Interface kInterface{"test.Service", "Run"};

// Only keeps a broken test from hanging for ever; no test depends on how long anything takes.
constexpr auto kPatience = std::chrono::seconds(30);

template <typename T>
bool arrives(const std::future<T>& future) {
  return future.wait_for(kPatience) == std::future_status::ready;
}

// Records what reaches the exported object, and answers with the dictionary's "reply" entry.
class Recorder {
 public:
  Method method() {
    return [this](const Dictionary& dictionary, Reply reply) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(dictionary);
      }
      const auto found = dictionary.find("reply");
      reply(found != dictionary.end() && found->second == Value(true));
    };
  }

  std::vector<Dictionary> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Dictionary> calls_;
};

// A delegate whose decision the test chooses; by default it accepts and exports `object`.
class TestDelegate : public ListenerDelegate {
 public:
  explicit TestDelegate(Method object) : object_(std::move(object)) {}

  bool shouldAcceptNewConnection(Listener& /*listener*/, Connection& connection) override {
    ++asked;
    if (decide) return decide(connection);
    return accept(connection);
  }

  bool accept(Connection& connection) {
    connection.setExportedInterface(kInterface);
    connection.setExportedObject(object_);
    connection.resume();
    return true;
  }

  std::atomic<int> asked{0};
  // Set before the listener is resumed.
  std::function<bool(Connection&)> decide;

 private:
  Method object_;
};

class ListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    socketPath_ = (folder_ / "test.socket").string();
    address_ = "unix:path=" + socketPath_;
  }

  std::unique_ptr<Listener> listen(ListenerDelegate& delegate) {
    auto listener = std::make_unique<Listener>(Listener::SocketPath{socketPath_});
    listener->setDelegate(delegate);
    EXPECT_TRUE(listener->resume()) << std::strerror(errno);
    return listener;
  }

  Client connect() { return Client::connectToAddress(address_); }

  testkit::ScratchFolder scratch_{"xpc"};
  fs::path folder_ = scratch_.path();
  std::string socketPath_;
  std::string address_;
  Recorder recorder_;
  TestDelegate delegate_{recorder_.method()};
};

TEST_F(ListenerTest, EveryValueKindReachesTheObjectAsSent) {
  const auto listener = listen(delegate_);
  const Dictionary sent{
      {"reply", true},
      {"false", false},
      {"negative", std::numeric_limits<std::int64_t>::min()},
      {"unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"real", -1.25},
      {"string", "/Library/LaunchDaemons/a b.plist"},
      {"data", Data{0, 1, 254, 255}},
      {"empty dictionary", Dictionary{}},
      {"empty array", Array{}},
      {"nested", Array{Array{std::int64_t{1}, "two"}, Dictionary{{"inner", Array{Dictionary{}}}}}},
  };
  Client client = connect();
  EXPECT_TRUE(client.call(kInterface, sent));
  EXPECT_FALSE(client.call(kInterface, {}));
  EXPECT_EQ(recorder_.calls(), (std::vector<Dictionary>{sent, Dictionary{}}));
}

TEST_F(ListenerTest, DelegateIsAskedOncePerConnectionBeforeAnyByteIsRead) {
  std::atomic<int> untouched{0};
  delegate_.decide = [&](Connection& connection) {
    // The client sends its first byte, a zero, as soon as it connects: it is still unread.
    pollfd readable{connection.socket(), POLLIN, 0};
    char first = 1;
    const auto patience = std::chrono::milliseconds(kPatience).count();
    if (::poll(&readable, 1, static_cast<int>(patience)) == 1 &&
        ::recv(connection.socket(), &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && first == 0) {
      ++untouched;
    }
    return delegate_.accept(connection);
  };
  const auto listener = listen(delegate_);
  Client first = connect();
  Client second = connect();
  EXPECT_FALSE(first.call(kInterface, {}));
  EXPECT_TRUE(second.call(kInterface, {{"reply", true}}));
  EXPECT_FALSE(first.call(kInterface, {}));
  EXPECT_EQ(delegate_.asked, 2);
  EXPECT_EQ(untouched, 2);
}

struct ConnectionRefusalRow {
  std::string description;
  std::function<bool(TestDelegate&, Connection&)> decide;
};

class ConnectionRefusalTest : public ListenerTest,
                              public testing::WithParamInterface<ConnectionRefusalRow> {};

TEST_P(ConnectionRefusalTest, ConnectThrowsAndLaterConnectionsAreServed) {
  std::atomic<bool> refuse{true};
  delegate_.decide = [&](Connection& connection) {
    return refuse ? GetParam().decide(delegate_, connection) : delegate_.accept(connection);
  };
  const auto listener = listen(delegate_);
  EXPECT_THROW(connect(), Error);
  EXPECT_TRUE(recorder_.calls().empty());

  refuse = false;
  EXPECT_TRUE(connect().call(kInterface, {{"reply", true}}));
  EXPECT_EQ(delegate_.asked, 2);
}

const ConnectionRefusalRow kConnectionRefusalRows[] = {
    {"refused", [](TestDelegate&, Connection&) { return false; }},
    {"refused_after_setting_up",
     [](TestDelegate& delegate, Connection& connection) {
       delegate.accept(connection);
       return false;
     }},
    {"delegate_throws",
     [](TestDelegate&, Connection&) -> bool { throw std::runtime_error("cannot decide"); }},
    {"accepted_but_not_resumed",
     [](TestDelegate&, Connection& connection) {
       connection.setExportedInterface(kInterface);
       connection.setExportedObject([](const Dictionary&, Reply reply) { reply(true); });
       return true;
     }},
};
INSTANTIATE_TEST_SUITE_P(Listener, ConnectionRefusalTest, testing::ValuesIn(kConnectionRefusalRows),
                         testkit::kDescriptionName);

TEST_F(ListenerTest, SlowDelegateDoesNotHoldUpAnotherConnection) {
  std::promise<void> firstAsked;
  std::promise<void> releaseFirst;
  std::shared_future<void> released = releaseFirst.get_future().share();
  delegate_.decide = [&](Connection& connection) {
    if (delegate_.asked == 1) {
      firstAsked.set_value();
      released.wait();
    }
    return delegate_.accept(connection);
  };
  const auto listener = listen(delegate_);
  auto slow = std::async(std::launch::async, [&] {
    Client client = connect();
    return client.call(kInterface, {{"reply", true}});
  });
  ASSERT_TRUE(arrives(firstAsked.get_future()));

  EXPECT_TRUE(connect().call(kInterface, {{"reply", true}}));

  releaseFirst.set_value();
  ASSERT_TRUE(arrives(slow));
  EXPECT_TRUE(slow.get());
}

TEST_F(ListenerTest, ConnectionsAreServedInParallel) {
  // Each call waits inside the object until the other has arrived: served one after the
  // other, neither would get there (and both would answer false after kPatience).
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  TestDelegate delegate([&](const Dictionary&, Reply reply) {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    reply(changed.wait_for(lock, kPatience, [&] { return inside == 2; }));
  });
  const auto listener = listen(delegate);
  Client first = connect();
  Client second = connect();
  auto firstCall = std::async(std::launch::async, [&] { return first.call(kInterface, {}); });
  EXPECT_TRUE(second.call(kInterface, {}));
  EXPECT_TRUE(firstCall.get());
}

// A raw sd-bus connection, for calls that the Client cannot make.
class RawBus {
 public:
  explicit RawBus(const std::string& address) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
    EXPECT_GE(sd_bus_start(bus_), 0);
  }
  ~RawBus() { sd_bus_flush_close_unref(bus_); }

  sd_bus* get() { return bus_; }

 private:
  sd_bus* bus_ = nullptr;
};

struct BadCallRow {
  std::string description;
  std::string path;
  std::string interface;
  std::string member;
  std::function<int(sd_bus_message*)> append;
  std::string expectedError;
};

class BadCallTest : public ListenerTest, public testing::WithParamInterface<BadCallRow> {};

TEST_P(BadCallTest, GetsDBusErrorWithoutReachingTheObjectAndConnectionGoesOn) {
  const auto listener = listen(delegate_);
  RawBus bus(address_);
  const BadCallRow& row = GetParam();
  sd_bus_message* call = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(bus.get(), &call, nullptr, row.path.c_str(),
                                           row.interface.c_str(), row.member.c_str()),
            0);
  ASSERT_GE(row.append(call), 0);
  sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal, not C++
  EXPECT_LT(sd_bus_call(bus.get(), call, 0, &error, nullptr), 0);
  EXPECT_STREQ(error.name, row.expectedError.c_str()) << error.message;
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  EXPECT_TRUE(recorder_.calls().empty());

  // The same connection still serves good calls.
  sd_bus_message* reply = nullptr;
  ASSERT_GE(
      sd_bus_call_method(bus.get(), nullptr, "/", kInterface.name.c_str(),
                         kInterface.member.c_str(), nullptr, &reply, "a{sv}", 1, "reply", "b", 1),
      0);
  int answer = 0;
  EXPECT_GE(sd_bus_message_read(reply, "b", &answer), 0);
  EXPECT_TRUE(answer);
  sd_bus_message_unref(reply);
}

const std::string kName = kInterface.name;
const std::string kMember = kInterface.member;
const BadCallRow kBadCallRows[] = {
    {"unknown_member", "/", kName, "Other",
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
     SD_BUS_ERROR_UNKNOWN_METHOD},
    {"unknown_interface", "/", "test.Other", kMember,
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
     SD_BUS_ERROR_UNKNOWN_METHOD},
    {"unknown_object", "/other", kName, kMember,
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
     SD_BUS_ERROR_UNKNOWN_OBJECT},
    {"wrong_signature", "/", kName, kMember,
     [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "type"); },
     SD_BUS_ERROR_INVALID_ARGS},
    {"dictionary_and_more", "/", kName, kMember,
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}b", 0, 1); },
     SD_BUS_ERROR_INVALID_ARGS},
    {"key_given_twice", "/", kName, kMember,
     [](sd_bus_message* m) {
       return sd_bus_message_append(m, "a{sv}", 2, "type", "x", std::int64_t{0}, "type", "x",
                                    std::int64_t{3});
     },
     SD_BUS_ERROR_INVALID_ARGS},
    {"object_path_value", "/", kName, kMember,
     [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "path", "o", "/a"); },
     SD_BUS_ERROR_INVALID_ARGS},
};
INSTANTIATE_TEST_SUITE_P(Listener, BadCallTest, testing::ValuesIn(kBadCallRows),
                         testkit::kDescriptionName);

struct AnswerRow {
  std::string description;
  Method object;
  bool expected;  // the answer, or no answer but an error when `fails`
  bool fails;
};

class AnswerTest : public ListenerTest, public testing::WithParamInterface<AnswerRow> {};

TEST_P(AnswerTest, ClientGetsTheFirstAnswerAndTheNextCallItsOwn) {
  TestDelegate delegate(GetParam().object);
  const auto listener = listen(delegate);
  Client client = connect();
  for (int round = 0; round < 2; ++round) {
    if (GetParam().fails) {
      EXPECT_THROW((void)client.call(kInterface, {}), Error);
    } else {
      EXPECT_EQ(client.call(kInterface, {}), GetParam().expected);
    }
  }
}

const AnswerRow kAnswerRows[] = {
    {"from_another_thread_after_returning",
     [](const Dictionary&, Reply reply) { std::thread([reply] { reply(true); }).detach(); }, true,
     false},
    {"second_answer_dropped",
     [](const Dictionary&, Reply reply) {
       reply(false);
       reply(true);
     },
     false, false},
    {"object_throws",
     [](const Dictionary&, Reply) { throw std::runtime_error("the object failed"); }, false, true},
};
INSTANTIATE_TEST_SUITE_P(Listener, AnswerTest, testing::ValuesIn(kAnswerRows),
                         testkit::kDescriptionName);

TEST_F(ListenerTest, RequestRunsToItsEndAfterItsClientHasGone) {
  std::promise<void> entered;
  std::promise<void> release;
  std::promise<void> finished;
  std::atomic<int> calls{0};
  TestDelegate delegate([&](const Dictionary&, Reply reply) {
    if (++calls == 1) {
      entered.set_value();
      release.get_future().wait();
      reply(true);
      finished.set_value();
    } else {
      reply(true);
    }
  });
  const auto listener = listen(delegate);
  {
    RawBus bus(address_);
    ASSERT_GE(sd_bus_call_method_async(bus.get(), nullptr, nullptr, "/", kInterface.name.c_str(),
                                       kInterface.member.c_str(), nullptr, nullptr, "a{sv}", 0),
              0);
    ASSERT_GE(sd_bus_flush(bus.get()), 0);
    ASSERT_TRUE(arrives(entered.get_future()));
  }  // the client disconnects while its request is under way
  release.set_value();
  ASSERT_TRUE(arrives(finished.get_future()));
  EXPECT_TRUE(connect().call(kInterface, {}));
}

// rawConnection() - A socket connected to `path`, with reads bounded by kPatience.
int rawConnection(const std::string& path) {
  const int socket = testkit::connectTo(path).release();
  EXPECT_GE(socket, 0) << std::strerror(errno);
  const timeval patience{std::chrono::seconds(kPatience).count(), 0};
  EXPECT_EQ(::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
  return socket;
}

struct UnreadableRow {
  std::string description;
  std::string afterAuthentication;
};

class UnreadableInputTest : public ListenerTest,
                            public testing::WithParamInterface<UnreadableRow> {};

TEST_P(UnreadableInputTest, ClosesTheConnectionAndServesOthers) {
  const auto listener = listen(delegate_);
  const int socket = rawConnection(socketPath_);
  std::string uid;
  for (char digit : std::to_string(::getuid())) uid += "3" + std::string(1, digit);
  const std::string sent = std::string(1, '\0') + "AUTH EXTERNAL " + uid + "\r\nBEGIN\r\n" +
                           GetParam().afterAuthentication;
  ASSERT_EQ(::send(socket, sent.data(), sent.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(sent.size()));
  // The server answers the authentication, then closes the connection.
  char buffer[256];
  ssize_t got;
  while ((got = ::recv(socket, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(got, 0) << std::strerror(errno);
  ::close(socket);
  EXPECT_TRUE(connect().call(kInterface, {{"reply", true}}));
  EXPECT_EQ(recorder_.calls().size(), 1u);
}

const UnreadableRow kUnreadableRows[] = {
    {"malformed_message", std::string(64, '\xff')},
    {"oversized_message", std::string("l\1\0\1\xff\xff\xff\x7f") + std::string(200, '\0')},
};
INSTANTIATE_TEST_SUITE_P(Listener, UnreadableInputTest, testing::ValuesIn(kUnreadableRows),
                         testkit::kDescriptionName);

TEST_F(ListenerTest, CallExpectingCloseReturnsWhenTheServiceCloses) {
  // Stands in for a request that ends the service: the connection ends with no reply.
  TestDelegate delegate([](const Dictionary&, Reply) {});
  delegate.decide = [&](Connection& connection) {
    const int socket = connection.socket();
    connection.setExportedInterface(kInterface);
    connection.setExportedObject(
        [socket](const Dictionary&, Reply) { ::shutdown(socket, SHUT_RDWR); });
    connection.resume();
    return true;
  };
  const auto listener = listen(delegate);
  EXPECT_NO_THROW(connect().callExpectingClose(kInterface, {}));
  EXPECT_THROW(connect().callExpectingClose({kInterface.name, "Other"}, {}), Error);
}

TEST_F(ListenerTest, CallExpectingCloseThrowsWhenAReplyComes) {
  const auto listener = listen(delegate_);
  EXPECT_THROW(connect().callExpectingClose(kInterface, {}), Error);
}

TEST_F(ListenerTest, DateHasNoWireFormAndIsNotSent) {
  const auto listener = listen(delegate_);
  Client client = connect();
  EXPECT_THROW((void)client.call(kInterface, {{"when", plist::Date{}}}), Error);
  EXPECT_TRUE(client.call(kInterface, {{"reply", true}}));
  EXPECT_EQ(recorder_.calls().size(), 1u);
}

// makeStaleSocketFile() - Leaves a socket file at `path` that nothing accepts on.
void makeStaleSocketFile(const std::string& path) {
  ASSERT_NO_THROW(testkit::listenAt(path));  // closed again at once
}

TEST_F(ListenerTest, StaleSocketIsReplaced) {
  makeStaleSocketFile(socketPath_);
  const auto listener = listen(delegate_);
  EXPECT_TRUE(connect().call(kInterface, {{"reply", true}}));
  struct stat status {};
  ASSERT_EQ(::stat(socketPath_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666u);
}

TEST_F(ListenerTest, LiveSocketIsNotTaken) {
  const auto listener = listen(delegate_);
  TestDelegate otherDelegate(recorder_.method());
  Listener other(Listener::SocketPath{socketPath_});
  other.setDelegate(otherDelegate);
  errno = 0;
  EXPECT_FALSE(other.resume());
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_TRUE(connect().call(kInterface, {{"reply", true}}));
  EXPECT_EQ(recorder_.calls().size(), 1u);
  EXPECT_EQ(otherDelegate.asked, 0);
}

TEST_F(ListenerTest, FileOfAnotherKindIsNotRemoved) {
  std::ofstream(socketPath_) << "keep";
  Listener listener(Listener::SocketPath{socketPath_});
  listener.setDelegate(delegate_);
  errno = 0;
  EXPECT_FALSE(listener.resume());
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_TRUE(fs::is_regular_file(socketPath_));
}

TEST_F(ListenerTest, ConnectingWhereNothingListensThrows) { EXPECT_THROW(connect(), Error); }

TEST(ServiceAddress, DependsOnTheServiceNameAlone) {
  EXPECT_EQ(socketPathForService("com.example.AppHelper"), "/run/com.example.AppHelper.socket");
  EXPECT_EQ(addressForService("com.example.AppHelper"),
            "unix:path=/run/com.example.AppHelper.socket");
  EXPECT_EQ(addressForService("a b,c"), "unix:path=/run/a%20b%2cc.socket");
}

// Clients that no one here wrote: busctl (sd-bus) and gdbus (GLib), as root and as nobody.
struct ToolRow {
  std::string description;
  std::string tool;
  bool asNobody;
  std::vector<std::string> arguments;  // ADDRESS stands for the service's address
  std::string expectedOutput;
};

class ToolTest : public ListenerTest, public testing::WithParamInterface<ToolRow> {};

// installed() - Whether `tool` is a program in one of the folders of PATH.
bool installed(const std::string& tool) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(path, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

TEST_P(ToolTest, CallsIn) {
  const ToolRow& row = GetParam();
  if (!installed(row.tool)) GTEST_SKIP() << row.tool << " is not installed";
  std::vector<std::string> command;
  if (row.asNobody) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    fs::permissions(folder_, fs::perms::others_exec, fs::perm_options::add);
    command = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  }
  const auto listener = listen(delegate_);
  command.push_back(row.tool);
  for (std::string argument : row.arguments) {
    if (const auto at = argument.find("ADDRESS"); at != std::string::npos) {
      argument.replace(at, 7, address_);
    }
    command.push_back(argument);
  }
  const testkit::Outcome outcome = testkit::run(command);
  std::string shown;
  for (const std::string& word : command) shown += word + " ";
  EXPECT_EQ(outcome.status, 0) << shown << "\n" << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out + outcome.err, row.expectedOutput) << shown;
  EXPECT_EQ(recorder_.calls(), (std::vector<Dictionary>{{{"type", std::int64_t{0}}}}));
}

const std::vector<std::string> kBusctlCall = {"--address=ADDRESS",
                                              "call",
                                              "any.name",
                                              "/",
                                              "test.Service",
                                              "Run",
                                              "a{sv}",
                                              "1",
                                              "type",
                                              "x",
                                              "0"};
const std::vector<std::string> kGdbusCall = {
    "call",          "--address", "ADDRESS",  "--dest",           "any.name",
    "--object-path", "/",         "--method", "test.Service.Run", "{'type': <int64 0>}"};
const ToolRow kToolRows[] = {
    {"busctl_as_root", "busctl", false, kBusctlCall, "b false\n"},
    {"gdbus_as_root", "gdbus", false, kGdbusCall, "(false,)\n"},
    {"busctl_as_nobody", "busctl", true, kBusctlCall, "b false\n"},
    {"gdbus_as_nobody", "gdbus", true, kGdbusCall, "(false,)\n"},
};
INSTANTIATE_TEST_SUITE_P(Listener, ToolTest, testing::ValuesIn(kToolRows),
                         testkit::kDescriptionName);

// Connections waiting for the delegate's decision, counted per peer user.

// peerUser() - The user that connected the other end of `socket`.
std::uint32_t peerUser(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  EXPECT_EQ(::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size), 0);
  return credentials.uid;
}

// isClosedByTheService() - True when the service closes `socket` without sending anything;
// false when it keeps it open (until kPatience, the socket's read bound).
bool isClosedByTheService(int socket) {
  char byte = 0;
  return ::recv(socket, &byte, 1, 0) == 0;
}

constexpr std::uint32_t kNobody = 65534;

// A delegate that holds every check it is asked until released, then ends it as `ending`
// chooses; it records the user of each peer it is asked about.
class HoldingDelegate : public ListenerDelegate {
 public:
  explicit HoldingDelegate(Method object) : accepting_(std::move(object)) {}

  bool shouldAcceptNewConnection(Listener& listener, Connection& connection) override {
    std::unique_lock lock(mutex_);
    users_.push_back(peerUser(connection.socket()));
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [this] { return released_; });
    lock.unlock();
    if (ending) return ending(accepting_, listener, connection);
    return accepting_.shouldAcceptNewConnection(listener, connection);
  }

  // waitUntilAsked() - False when fewer than `count` checks have begun within kPatience.
  bool waitUntilAsked(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return users_.size() >= count; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::vector<std::uint32_t> users() {
    std::lock_guard lock(mutex_);
    return users_;
  }

  // How each check ends once released; accepting by default. Set before the listener resumes.
  std::function<bool(ListenerDelegate&, Listener&, Connection&)> ending;

 private:
  TestDelegate accepting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::uint32_t> users_;
};

class ChecksPerUserTest : public ListenerTest {
 protected:
  void TearDown() override {
    holding_.release();
    listener_.reset();
    for (int socket : held_) ::close(socket);
    ListenerTest::TearDown();
  }

  // holdAllowedChecks() - As many connections of this process's user as may be under check at
  // once, each held in the delegate.
  void holdAllowedChecks() {
    listener_ = listen(holding_);
    for (int i = 0; i < Listener::kMaxChecksPerUser; ++i)
      held_.push_back(rawConnection(socketPath_));
    ASSERT_TRUE(holding_.waitUntilAsked(Listener::kMaxChecksPerUser));
  }

  // servedWithinPatience() - Connects and calls until a call is answered, for up to kPatience.
  bool servedWithinPatience() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (connect().call(kInterface, {{"reply", true}})) return true;
      } catch (const Error&) {
        // Closed: the places are not free yet.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  HoldingDelegate holding_{recorder_.method()};
  std::unique_ptr<Listener> listener_;
  std::vector<int> held_;
};

TEST_F(ChecksPerUserTest, ExcessConnectionOfOneUserIsClosedUnaskedWhileAnotherUserIsAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as nobody";
  fs::permissions(folder_, fs::perms::others_exec, fs::perm_options::add);
  holdAllowedChecks();

  const int excess = rawConnection(socketPath_);
  EXPECT_TRUE(isClosedByTheService(excess));
  ::close(excess);

  std::optional<testkit::SocketPeer> nobody;  // connected as nobody until the end of the test
  ASSERT_NO_THROW(nobody.emplace(testkit::SocketPeerOptions{socketPath_, kNobody, {}}));
  ASSERT_TRUE(holding_.waitUntilAsked(Listener::kMaxChecksPerUser + 1));
  std::vector<std::uint32_t> expected(Listener::kMaxChecksPerUser, ::geteuid());
  expected.push_back(kNobody);
  EXPECT_EQ(holding_.users(), expected);
}

struct CheckEndingRow {
  std::string description;
  std::function<bool(ListenerDelegate&, Listener&, Connection&)> ending;
};

class CheckEndingTest : public ChecksPerUserTest,
                        public testing::WithParamInterface<CheckEndingRow> {};

TEST_P(CheckEndingTest, PlacesAreFreedWhenChecksEndNotWhenPeersLeave) {
  // Only the checks held first end the row's way; later ones accept.
  std::atomic<int> ended{0};
  holding_.ending = [&](ListenerDelegate& accepting, Listener& listener, Connection& connection) {
    if (++ended <= Listener::kMaxChecksPerUser)
      return GetParam().ending(accepting, listener, connection);
    return accepting.shouldAcceptNewConnection(listener, connection);
  };
  holdAllowedChecks();

  for (int socket : held_) ::close(socket);
  held_.clear();
  const int afterPeersLeft = rawConnection(socketPath_);
  EXPECT_TRUE(isClosedByTheService(afterPeersLeft));
  ::close(afterPeersLeft);

  holding_.release();
  EXPECT_TRUE(servedWithinPatience());
}

const CheckEndingRow kCheckEndingRows[] = {
    {"accepted",
     [](ListenerDelegate& accepting, Listener& listener, Connection& connection) {
       return accepting.shouldAcceptNewConnection(listener, connection);
     }},
    {"refused", [](ListenerDelegate&, Listener&, Connection&) { return false; }},
    {"delegate_throws",
     [](ListenerDelegate&, Listener&, Connection&) -> bool {
       throw std::runtime_error("cannot decide");
     }},
};
INSTANTIATE_TEST_SUITE_P(Listener, CheckEndingTest, testing::ValuesIn(kCheckEndingRows),
                         testkit::kDescriptionName);

}  // namespace
}  // namespace xpc

// Peers that send calls faster than they read the replies.
namespace xpc {
namespace {

// putUint32() - Appends `value` little-endian at the next multiple of four, as D-Bus aligns it.
void putUint32(std::string& out, std::uint32_t value) {
  out.resize((out.size() + 3) / 4 * 4, '\0');
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

std::uint32_t getUint32(const std::string& in, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

// encodeCall() - The bytes of one little-endian call of kInterface with an empty a{sv}: a client
// that pipelines writes them as fast as the socket takes them.
std::string encodeCall(std::uint32_t serial) {
  std::string out("l\1\0\1", 4);  // endianness, method call, no flags, protocol version
  putUint32(out, 8);              // body: the array's length, padded to its entries' alignment
  putUint32(out, serial);
  putUint32(out, 0);  // header fields' length, filled in below
  const auto field = [&out](char code, char type, const std::string& value) {
    out.resize((out.size() + 7) / 8 * 8, '\0');
    out += {code, '\1', type, '\0'};
    if (type == 'g') {
      out += static_cast<char>(value.size());
    } else {
      putUint32(out, static_cast<std::uint32_t>(value.size()));
    }
    out += value;
    out += '\0';
  };
  field(1, 'o', "/");
  field(2, 's', kInterface.name);
  field(3, 's', kInterface.member);
  field(8, 'g', "a{sv}");
  const std::uint32_t fields = static_cast<std::uint32_t>(out.size() - 16);
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>((fields >> (8 * i)) & 0xff);
  out.resize((out.size() + 7) / 8 * 8, '\0');
  putUint32(out, 0);
  out.resize(out.size() + 4, '\0');
  return out;
}

// A D-Bus peer on a bare socket, so that the test alone decides when it writes and when it reads.
class RawPeer {
 public:
  struct Message {
    std::size_t size = 0;  // 0: the connection ended first
    char type = 0;         // 2 a method return, 3 an error
  };

  explicit RawPeer(const std::string& path) : socket_(rawConnection(path)) {
    const timeval patience{std::chrono::seconds(kPatience).count(), 0};
    EXPECT_EQ(::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience), 0);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { ::close(socket_); }

  [[nodiscard]] int socket() const { return socket_; }

  // authenticate() - Authenticates as this process's uid; true once the server has agreed.
  bool authenticate() {
    std::string uid;
    for (char digit : std::to_string(::getuid())) uid += "3" + std::string(1, digit);
    const std::string sent = std::string(1, '\0') + "AUTH EXTERNAL " + uid + "\r\nBEGIN\r\n";
    if (::send(socket_, sent.data(), sent.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sent.size())) {
      return false;
    }
    std::size_t end;
    while ((end = received_.find("\r\n")) == std::string::npos) {
      if (!receive()) return false;
    }
    const bool agreed = received_.starts_with("OK ");
    received_.erase(0, end + 2);
    return agreed;
  }

  // sendCalls() - Writes `count` calls, waiting while the server reads none; false when a write
  // fails (the connection ended, or it stayed full for kPatience).
  bool sendCalls(int count) {
    std::string batch;
    for (int sent = 0; sent < count;) {
      batch.clear();
      for (int i = 0; i < 100 && sent < count; ++i, ++sent) batch += encodeCall(++lastSerial_);
      for (std::size_t written = 0; written < batch.size();) {
        // No SIGPIPE once the peer has hung up: the write fails instead.
        const ssize_t wrote =
            ::send(socket_, batch.data() + written, batch.size() - written, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        written += static_cast<std::size_t>(wrote);
      }
    }
    return true;
  }

  // readMessage() - The next whole message from the server.
  Message readMessage() {
    std::size_t size;
    while (received_.size() < 16 ||
           received_.size() <
               (size = 16 + (getUint32(received_, 12) + 7) / 8 * 8 + getUint32(received_, 4))) {
      if (!receive()) return {};
    }
    const Message message{size, received_[1]};
    received_.erase(0, size);
    return message;
  }

  // bufferedBytes() - Bytes read from the socket but not yet taken as a message.
  [[nodiscard]] std::size_t bufferedBytes() const { return received_.size(); }

 private:
  bool receive() {
    char buffer[65536];
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  const int socket_;
  std::uint32_t lastSerial_ = 0;
  std::string received_;
};

struct StoppedReadingRow {
  std::string description;
  bool hangsUp;  // after the server has stopped, the peer hangs up instead of reading
};

class PeerThatStopsReadingTest : public ListenerTest,
                                 public testing::WithParamInterface<StoppedReadingRow> {
 protected:
  // Calls the peer pipelines; thousands of times the few replies that the shrunken socket
  // buffer below takes, so that a server that went on carrying them out would hold thousands.
  static constexpr int kCalls = 5000;
  // Far above the few dozen replies that the server may hold for one peer, far below kCalls.
  static constexpr std::int64_t kMostRepliesHeld = 1000;
  // How long the count of calls carried out stays still before the server is taken to have
  // stopped reading. Nothing asserted depends on it: waiting too little only exercises less.
  static constexpr auto kStill = std::chrono::milliseconds(300);

  // Says when the connection's thread is done with the exported object; it may be after the
  // test, so the promise is shared.
  class ServingEnds {
   public:
    explicit ServingEnds(std::shared_ptr<std::promise<void>> ended) : ended_(std::move(ended)) {}
    ServingEnds(const ServingEnds&) = delete;
    ServingEnds& operator=(const ServingEnds&) = delete;
    ~ServingEnds() { ended_->set_value(); }

   private:
    const std::shared_ptr<std::promise<void>> ended_;
  };

  void SetUp() override {
    ListenerTest::SetUp();
    delegate_.decide = [this](Connection& connection) {
      serverSocket_ = connection.socket();
      connection.setExportedInterface(kInterface);
      const auto end = std::make_shared<ServingEnds>(servingEnded_);
      connection.setExportedObject([this, end](const Dictionary&, Reply reply) {
        carryOut();
        reply(true);
      });
      connection.resume();
      return true;
    };
  }

  // carryOut() - Counts a call; while the peer reads nothing, also how many replies the server
  // holds at this moment, which is exact then: this is the server's one thread for the
  // connection, so it writes nothing while it is here.
  void carryOut() {
    std::lock_guard lock(mutex_);
    if (watchedPeer_ >= 0) {
      int unread = 0;
      EXPECT_EQ(::ioctl(watchedPeer_, FIONREAD, &unread), 0);
      const std::int64_t held = carried_ - received_ - unread / replySize_;
      if (held > mostHeld_) mostHeld_ = held;
    }
    ++carried_;
  }

  std::int64_t carried() {
    std::lock_guard lock(mutex_);
    return carried_;
  }

  // waitUntilStill() - Waits until no call has been carried out for kStill, after at least one
  // of the pipelined ones; the count then.
  std::int64_t waitUntilStill() {
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    std::int64_t last = -1;
    for (;;) {
      const std::int64_t now = carried();
      if ((now == last && now > 1) || std::chrono::steady_clock::now() > giveUp) return now;
      last = now;
      std::this_thread::sleep_for(kStill);
    }
  }

  std::atomic<int> serverSocket_{-1};
  const std::shared_ptr<std::promise<void>> servingEnded_ = std::make_shared<std::promise<void>>();
  std::mutex mutex_;
  std::int64_t carried_ = 0;
  std::int64_t received_ = 0;
  int watchedPeer_ = -1;
  std::int64_t replySize_ = 1;
  std::int64_t mostHeld_ = 0;
};

TEST_P(PeerThatStopsReadingTest, NoCallIsCarriedOutThatCannotBeAnswered) {
  const auto listener = listen(delegate_);
  RawPeer peer(socketPath_);
  ASSERT_TRUE(peer.authenticate());
  // One call answered first: every reply to these calls has its size.
  ASSERT_TRUE(peer.sendCalls(1));
  const RawPeer::Message first = peer.readMessage();
  ASSERT_EQ(first.type, 2);
  ASSERT_EQ(peer.bufferedBytes(), 0u);
  // The server's socket then takes only a few replies that the peer has not read; sd-bus made
  // it large when it started, which is long over.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(serverSocket_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  {
    std::lock_guard lock(mutex_);
    received_ = 1;
    replySize_ = static_cast<std::int64_t>(first.size);
    watchedPeer_ = peer.socket();
  }

  auto sending = std::async(std::launch::async, [&peer] { return peer.sendCalls(kCalls); });
  const std::int64_t carriedWhileNotReading = waitUntilStill();
  {
    std::lock_guard lock(mutex_);
    watchedPeer_ = -1;
  }
  EXPECT_LT(carriedWhileNotReading, kCalls + 1);  // the calls pipelined and the first one
  EXPECT_LE(mostHeld_, kMostRepliesHeld);

  if (GetParam().hangsUp) {
    ::shutdown(peer.socket(), SHUT_RDWR);
    (void)sending.get();
    // The server, waiting to send, sees the peer go and ends the connection.
    EXPECT_TRUE(arrives(servingEnded_->get_future()));
    return;
  }
  std::int64_t replies = 1;
  std::int64_t errors = 0;
  while (replies + errors < kCalls + 1) {
    const RawPeer::Message message = peer.readMessage();
    if (message.size == 0) break;
    ++(message.type == 2 ? replies : errors);
  }
  EXPECT_TRUE(sending.get());
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(replies, kCalls + 1);
  EXPECT_EQ(carried(), replies);
}

const StoppedReadingRow kStoppedReadingRows[] = {
    {"then_reads_every_reply", false},
    {"then_hangs_up", true},
};
INSTANTIATE_TEST_SUITE_P(Listener, PeerThatStopsReadingTest, testing::ValuesIn(kStoppedReadingRows),
                         testkit::kDescriptionName);

}  // namespace
}  // namespace xpc
