#include "platform/xpc/client.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/xpc/sd_bus_ptr.hpp"
#include "platform/xpc/wire.hpp"

namespace xpc {
namespace {

// A call waits as long as the service needs: a request may run programs of unknown duration.
constexpr std::uint64_t kNoTimeLimit = UINT64_MAX;

[[noreturn]] void fail(std::string_view what, int result, const sd_bus_error& error) {
  std::string text(what);
  text += ": ";
  if (sd_bus_error_is_set(&error)) {
    text += error.name;
    if (error.message != nullptr) {
      text += ": ";
      text += error.message;
    }
  } else {
    text += std::strerror(-result);
  }
  throw Error(text);
}

[[noreturn]] void fail(std::string_view what, int result) { fail(what, result, sd_bus_error{}); }

// newCall() - A call of interface.member on "/" carrying `dictionary`.
MessagePtr newCall(sd_bus* bus, const Interface& interface, const plist::Dictionary& dictionary) {
  sd_bus_message* raw = nullptr;
  const int made = sd_bus_message_new_method_call(bus, &raw, nullptr, "/", interface.name.c_str(),
                                                  interface.member.c_str());
  if (made < 0) fail("cannot make the call", made);
  MessagePtr call(raw);
  wire::appendDictionary(call.get(), dictionary);
  return call;
}

// callAndWait() - Sends `call` and waits for its reply; what sd_bus_call() returns, with the
// reply or the error reply in the holders given.
int callAndWait(sd_bus* bus, sd_bus_message* call, BusError& error, MessagePtr& reply) {
  sd_bus_message* raw = nullptr;
  const int result = sd_bus_call(bus, call, kNoTimeLimit, error.get(), &raw);
  reply.reset(raw);
  return result;
}

}  // namespace

void Client::Closer::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

Client Client::connectToService(std::string_view serviceName) {
  return connectToAddress(addressForService(serviceName));
}

Client Client::connectToAddress(std::string_view address) {
  sd_bus* raw = nullptr;
  const int made = sd_bus_new(&raw);
  if (made < 0) fail("cannot make a connection", made);
  std::unique_ptr<sd_bus, Closer> bus(raw);
  const std::string text(address);
  int result = sd_bus_set_address(bus.get(), text.c_str());
  if (result >= 0) result = sd_bus_negotiate_fds(bus.get(), 0);
  if (result >= 0) result = sd_bus_start(bus.get());
  if (result < 0) fail("cannot connect to " + text, result);

  // A service that refuses the connection closes it before authenticating; a ping completes
  // only on a connection that was accepted.
  BusError error;
  sd_bus_message* rawPing = nullptr;
  result = sd_bus_message_new_method_call(bus.get(), &rawPing, nullptr, "/",
                                          "org.freedesktop.DBus.Peer", "Ping");
  const MessagePtr ping(rawPing);
  if (result >= 0) result = sd_bus_call(bus.get(), ping.get(), kNoTimeLimit, error.get(), nullptr);
  if (result < 0) fail("the service at " + text + " did not accept the connection", result, *error);
  return Client(std::move(bus));
}

bool Client::call(const Interface& interface, const plist::Dictionary& dictionary) {
  const MessagePtr call = newCall(bus_.get(), interface, dictionary);
  BusError error;
  MessagePtr reply;
  int result = callAndWait(bus_.get(), call.get(), error, reply);
  if (result < 0) fail("the call failed", result, *error);
  int value = 0;
  result = sd_bus_message_read_basic(reply.get(), 'b', &value);
  if (result <= 0) throw Error("the reply holds no boolean");
  return value != 0;
}

void Client::callExpectingClose(const Interface& interface, const plist::Dictionary& dictionary) {
  const MessagePtr call = newCall(bus_.get(), interface, dictionary);
  BusError error;
  MessagePtr reply;
  const int result = callAndWait(bus_.get(), call.get(), error, reply);
  // An error reply leaves the connection open; the peer's closing it does not.
  if (result == -ECONNRESET && sd_bus_is_open(bus_.get()) <= 0) return;
  if (result < 0) fail("the call failed", result, *error);
  throw Error("the service replied instead of closing the connection");
}

}  // namespace xpc
