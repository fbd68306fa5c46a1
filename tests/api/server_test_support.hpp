#pragma once

#include <cstdint>
#include <optional>

#include "api/server.hpp"
#include "log_watch.hpp"
#include "socket_client.hpp"

namespace tessaly::api::testing {

inline Result<void> ignore_message(std::span<const std::uint8_t>) { return {}; }

// The body of the real server on a port of the test's choosing.
inline ApiServerBody serve_on(std::uint16_t port) {
  return [port](std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop) {
    return serve_api(std::move(shared), std::move(stop), port);
  };
}

// A real server on a free port, listening once constructed.
struct TestServer {
  explicit TestServer(ApiMessageHandler handler = ignore_message)
      : handle(spawn_api_server(std::move(handler), serve_on(port))) {
    log.wait_for("API server listening");
  }
  // Stops the server and waits for its task, so nothing of it is logged into the next test.
  ~TestServer() {
    if (!handle) return;
    auto task = handle->task();
    handle.reset();
    (void)task.wait();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  LogWatch log;
  std::uint16_t port = free_port();
  std::optional<ApiServerHandle> handle;
};

}  // namespace tessaly::api::testing
