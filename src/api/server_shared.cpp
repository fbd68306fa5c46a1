#include "api/server_shared.hpp"

#include <utility>

#include "core/runtime.hpp"

namespace tessaly::api {

void ApiClientRegistry::register_client(std::string_view route, std::uint64_t id) {
  std::lock_guard lock(lock_);
  auto it = clients_.find(route);
  if (it == clients_.end()) it = clients_.emplace(std::string(route), std::set<std::uint64_t>{}).first;
  it->second.insert(id);
}

void ApiClientRegistry::unregister_client(std::string_view route, std::uint64_t id) {
  std::lock_guard lock(lock_);
  auto it = clients_.find(route);
  if (it == clients_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) clients_.erase(it);
}

ApiClientRegistry::Map ApiClientRegistry::snapshot() const {
  std::lock_guard lock(lock_);
  return clients_;
}

void ApiServerHandle::stop() const {
  // A full slot is replaced by an equal stop; a closed channel hands the stop back: both change nothing.
  (void)stop_sender_.send(ApiStop{});
}

ApiServerHandle spawn_api_server(core::Runtime& runtime, ApiMessageHandler message_handler, ApiServerBody body) {
  // The channel's own first receiver goes at once: clients subscribe when they connect.
  auto broadcast_sender = core::broadcast_channel<ApiBroadcastItem>(kApiBroadcastCapacity).first;
  auto shared = std::make_shared<ApiServerShared>(runtime, std::move(broadcast_sender), std::move(message_handler));
  auto [stop_sender, stop_receiver] = core::newest_channel<ApiStop>();
  auto task = runtime.spawn([body = std::move(body), shared, stop_receiver = std::move(stop_receiver)]() mutable {
    return body(std::move(shared), std::move(stop_receiver));
  });
  return ApiServerHandle(std::move(shared), std::move(stop_sender), std::move(task));
}

}  // namespace tessaly::api
