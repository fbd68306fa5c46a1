#pragma once

// One place among the connections the server serves at once. The connection holds it until its socket
// is closed (an upgraded one hands it to its WebSocket session); releasing it tells the accept loop, which
// takes the next waiting connection. Internal to the server.

#include <optional>
#include <utility>

#include "core/channel.hpp"

namespace tessaly::api::detail {

struct SlotFreed {};

// Move-only; thread rule: released on whichever thread ends the connection (the channel is thread-safe).
class ConnectionSlot {
 public:
  explicit ConnectionSlot(core::Sender<SlotFreed> freed) : freed_(std::move(freed)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept : freed_(std::exchange(other.freed_, std::nullopt)) {}
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    ConnectionSlot gone(std::move(*this));
    freed_ = std::exchange(other.freed_, std::nullopt);
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  // A server already gone has no one to tell.
  ~ConnectionSlot() {
    if (freed_) (void)freed_->send(SlotFreed{});
  }

 private:
  std::optional<core::Sender<SlotFreed>> freed_;
};

}  // namespace tessaly::api::detail
