// The client side of a service: what a client tool and the end-to-end tests call with.
#pragma once

#include <memory>
#include <string_view>

#include "platform/plist.hpp"
#include "platform/xpc/error.hpp"
#include "platform/xpc/interface.hpp"

struct sd_bus;

namespace xpc {

// One connection to a service. Use it from one thread at a time.
class Client {
 public:
  // connectToService() - Connects to the service's socket and waits, without a time limit,
  // until the service has accepted the connection. Throws Error when it is refused or fails.
  static Client connectToService(std::string_view serviceName);

  // connectToAddress() - As connectToService(), for a D-Bus address ("unix:path=...").
  static Client connectToAddress(std::string_view address);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // call() - Sends `dictionary` as a{sv} to interface.member on object path "/" and waits,
  // without a time limit, for the boolean reply. Throws Error for a D-Bus error reply, a
  // dictionary with no D-Bus form, or a connection that ends first.
  [[nodiscard]] bool call(const Interface& interface, const plist::Dictionary& dictionary);

  // callExpectingClose() - Sends the call and returns once the peer has closed the connection,
  // for a request that ends the service. Throws Error if a reply or an error comes instead.
  void callExpectingClose(const Interface& interface, const plist::Dictionary& dictionary);

 private:
  struct Closer {
    void operator()(sd_bus* bus) const;
  };

  explicit Client(std::unique_ptr<sd_bus, Closer> bus) : bus_(std::move(bus)) {}

  std::unique_ptr<sd_bus, Closer> bus_;
};

}  // namespace xpc
