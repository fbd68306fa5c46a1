#pragma once

#include <cstdint>
#include <optional>

#include "api/server.hpp"
#include "log_watch.hpp"
#include "socket_client.hpp"

namespace tessaly::api::testing {

inline ApiMessageResult ignore_message(std::span<const std::uint8_t>) { return {}; }

// The body of the real server on a port of the test's choosing.
inline ApiServerBody serve_on(std::uint16_t port) {
  return [port](std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop) {
    return serve_api(std::move(shared), std::move(stop), port);
  };
}

// Sends on a channel when destroyed: tells when the shared record, which holds the handler, is gone.
struct ReleaseSignal {
  explicit ReleaseSignal(core::Sender<int> sender) : sender(std::move(sender)) {}
  ~ReleaseSignal() { (void)sender.send(0); }
  core::Sender<int> sender;
};

// A real server on a free port, listening once constructed.
struct TestServer {
  explicit TestServer(ApiMessageHandler handler = ignore_message) {
    auto [sender, receiver] = core::unbounded_channel<int>();
    released.emplace(std::move(receiver));
    handle.emplace(spawn_api_server(
        core::Runtime::global(),
        [handler = std::move(handler), signal = std::make_shared<ReleaseSignal>(std::move(sender))](
            std::span<const std::uint8_t> bytes) { return handler(bytes); },
        serve_on(port)));
    log.wait_for("API server listening");
  }
  // Stops the server, waits for its task and for the last session to let go of the shared record (the
  // test closes its clients first), so nothing of this server is logged into the next test.
  ~TestServer() {
    if (handle) {
      auto task = handle->task();
      handle.reset();
      (void)task.wait();
    }
    (void)released->recv();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  LogWatch log;
  std::uint16_t port = free_port();
  std::optional<core::Receiver<int>> released;
  std::optional<ApiServerHandle> handle;
};

}  // namespace tessaly::api::testing
