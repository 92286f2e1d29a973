#include "platform/xpc/client.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/xpc/wire.hpp"

namespace xpc {
namespace {

// A call waits as long as the service needs: a request may run programs of unknown duration.
constexpr std::uint64_t kNoTimeLimit = UINT64_MAX;

struct ErrorHolder {
  // Zeroed, as SD_BUS_ERROR_NULL would make it; that macro is a C compound literal, not C++.
  sd_bus_error error{};
  ~ErrorHolder() { sd_bus_error_free(&error); }
};

struct MessageHolder {
  sd_bus_message* message = nullptr;
  ~MessageHolder() { sd_bus_message_unref(message); }
};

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
MessageHolder newCall(sd_bus* bus, const Interface& interface,
                      const plist::Dictionary& dictionary) {
  MessageHolder call;
  const int made = sd_bus_message_new_method_call(bus, &call.message, nullptr, "/",
                                                  interface.name.c_str(), interface.member.c_str());
  if (made < 0) fail("cannot make the call", made);
  wire::appendDictionary(call.message, dictionary);
  return call;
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
  ErrorHolder error;
  MessageHolder ping;
  result = sd_bus_message_new_method_call(bus.get(), &ping.message, nullptr, "/",
                                          "org.freedesktop.DBus.Peer", "Ping");
  if (result >= 0)
    result = sd_bus_call(bus.get(), ping.message, kNoTimeLimit, &error.error, nullptr);
  if (result < 0)
    fail("the service at " + text + " did not accept the connection", result, error.error);
  return Client(std::move(bus));
}

bool Client::call(const Interface& interface, const plist::Dictionary& dictionary) {
  MessageHolder call = newCall(bus_.get(), interface, dictionary);
  ErrorHolder error;
  MessageHolder reply;
  int result = sd_bus_call(bus_.get(), call.message, kNoTimeLimit, &error.error, &reply.message);
  if (result < 0) fail("the call failed", result, error.error);
  int value = 0;
  result = sd_bus_message_read_basic(reply.message, 'b', &value);
  if (result <= 0) throw Error("the reply holds no boolean");
  return value != 0;
}

void Client::callExpectingClose(const Interface& interface, const plist::Dictionary& dictionary) {
  MessageHolder call = newCall(bus_.get(), interface, dictionary);
  ErrorHolder error;
  MessageHolder reply;
  const int result =
      sd_bus_call(bus_.get(), call.message, kNoTimeLimit, &error.error, &reply.message);
  // An error reply leaves the connection open; the peer's closing it does not.
  if (result == -ECONNRESET && sd_bus_is_open(bus_.get()) <= 0) return;
  if (result < 0) fail("the call failed", result, error.error);
  throw Error("the service replied instead of closing the connection");
}

}  // namespace xpc
