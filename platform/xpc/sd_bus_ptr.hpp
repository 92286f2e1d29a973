// Owning, move-only forms of the sd-bus objects that the IPC layer creates, so that every path
// out of a function lets go of what it made exactly once. For the sources of the IPC layer only:
// it includes sd-bus, which nothing outside the platform layer may see.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <utility>

namespace xpc {

template <auto Free>
struct SdBusDeleter {
  template <class T>
  void operator()(T* object) const {
    (void)Free(object);
  }
};

// A bus that was never started: unreferencing it is all there is to do.
using BusPtr = std::unique_ptr<sd_bus, SdBusDeleter<sd_bus_unref>>;

// A started bus that is closed without waiting for what it has not sent yet: for a peer that
// may never read, a flush could wait for ever.
using ClosingBusPtr = std::unique_ptr<sd_bus, SdBusDeleter<sd_bus_close_unref>>;

// A started bus whose queued messages are sent before it is closed.
using FlushingBusPtr = std::unique_ptr<sd_bus, SdBusDeleter<sd_bus_flush_close_unref>>;

using MessagePtr = std::unique_ptr<sd_bus_message, SdBusDeleter<sd_bus_message_unref>>;

// An sd_bus_error that frees its name and message when it goes.
class BusError {
 public:
  BusError() = default;
  BusError(BusError&& other) noexcept : error_(std::exchange(other.error_, sd_bus_error{})) {}
  BusError& operator=(BusError&& other) noexcept {
    if (this != &other) {
      sd_bus_error_free(&error_);
      error_ = std::exchange(other.error_, sd_bus_error{});
    }
    return *this;
  }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }

  // get() - The error for sd-bus to fill in; it stays owned by this object.
  [[nodiscard]] sd_bus_error* get() { return &error_; }

  // operator*() - The error as sd-bus left it.
  [[nodiscard]] const sd_bus_error& operator*() const { return error_; }

 private:
  sd_bus_error error_{};  // zeroed: SD_BUS_ERROR_NULL is a C compound literal, not C++
};

}  // namespace xpc
