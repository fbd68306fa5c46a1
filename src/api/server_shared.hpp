#pragma once

// The records through which the application and the parts of the local API server reach each other.
// `ApiServerHandle` is what the application keeps of the server; `ApiServerShared` is shared by counted
// references between the handle, the server task, the route object and every client session and receive
// loop, and released with its last holder.
//
//   api::ApiServerHandle server = api::spawn_api_server(runtime, handler);   // starts run_api_server
//   ...
//   server.stop();                                                   // never blocks; a second one is harmless
//   auto outcome = server.task().wait_for(std::chrono::seconds(10));

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/runtime_join.hpp"

namespace tessaly::api {

inline constexpr std::string_view kLogTarget = "tessaly_lib::api";

// One item of the broadcast channel: sent as one WebSocket text message to the clients whose route name
// equals `key`. Nothing in the program sends items yet.
struct ApiBroadcastItem {
  std::string key;
  std::string payload;
  friend bool operator==(const ApiBroadcastItem&, const ApiBroadcastItem&) = default;
};

inline constexpr std::size_t kApiBroadcastCapacity = 128;

// Why a message was not applied. `Refused`: it could not be read, or was refused whole before anything
// was touched; the session goes on. `NotSaved`: it was read, but its change could not be saved (a file
// not written, the state file not saved); the change is not kept, and the client is told by the end of
// its session (close code 1011).
struct ApiMessageFailure {
  enum class Kind : std::uint8_t { Refused, NotSaved };
  Kind kind = Kind::Refused;
  Error error;

  static ApiMessageFailure refused(Error error) { return {Kind::Refused, std::move(error)}; }
  static ApiMessageFailure not_saved(Error error) { return {Kind::NotSaved, std::move(error)}; }
};
using ApiMessageResult = Result<void, ApiMessageFailure>;

// Applies the payload of one binary WebSocket message. Called from several receive loops at once (on the
// blocking pool), so it must be safe to call from any thread; it takes whatever locks it needs itself.
using ApiMessageHandler = std::function<ApiMessageResult(std::span<const std::uint8_t>)>;

// Route name -> ids of the clients connected on it. An entry exists only while its set is not empty.
// Thread rule: every member may be called from any thread; the map is guarded by `lock_`, held for one
// update only.
class ApiClientRegistry {
 public:
  using Map = std::map<std::string, std::set<std::uint64_t>, std::less<>>;

  // An id already registered on the route changes nothing.
  void register_client(std::string_view route, std::uint64_t id);
  // Removes the route's entry with its last id; an unknown route or id changes nothing.
  void unregister_client(std::string_view route, std::uint64_t id);
  // A copy of the map, for tests and diagnostics.
  Map snapshot() const;

 private:
  mutable std::mutex lock_;
  Map clients_;
};

// Never changed after it is made, except the registry under its own lock; safe to share across threads.
struct ApiServerShared {
  ApiServerShared(core::Runtime& runtime, core::BroadcastSender<ApiBroadcastItem> broadcast_sender,
                  ApiMessageHandler message_handler)
      : runtime(runtime), message_handler(std::move(message_handler)), broadcast_sender(std::move(broadcast_sender)) {}

  // The server's run time: its connections' strands and the handler's blocking jobs. Outlives the server.
  core::Runtime& runtime;
  // Declared in reverse of their release order: the registry goes first, then the broadcast sender (its
  // receivers then see the channel closed), then the handler with what it holds (the application state).
  const ApiMessageHandler message_handler;
  const core::BroadcastSender<ApiBroadcastItem> broadcast_sender;
  ApiClientRegistry clients;
};

// The stop channel carries no data and holds at most one stop: a second stop before the first is taken
// replaces it, which changes nothing. It closes when the handle's sender, the only one, is dropped.
struct ApiStop {};
using ApiStopSender = core::NewestSender<ApiStop>;
using ApiStopReceiver = core::NewestReceiver<ApiStop>;

// The server task's body: runs until the stop channel delivers a stop or closes.
using ApiServerBody = std::function<boost::asio::awaitable<void>(std::shared_ptr<ApiServerShared>, ApiStopReceiver)>;

// Move-only: dropping it closes the stop channel, which stops the server like `stop()`.
// Thread rule: `stop`, `task` and `shared` may be called from any thread; one handle object is not moved
// while another thread uses it.
class ApiServerHandle {
 public:
  ApiServerHandle(std::shared_ptr<ApiServerShared> shared, ApiStopSender stop_sender, core::JoinHandle<void> task)
      : task_(std::move(task)), stop_sender_(std::move(stop_sender)), shared_(std::move(shared)) {}
  ApiServerHandle(ApiServerHandle&&) noexcept = default;
  ApiServerHandle& operator=(ApiServerHandle&&) noexcept = default;
  ApiServerHandle(const ApiServerHandle&) = delete;
  ApiServerHandle& operator=(const ApiServerHandle&) = delete;

  // Asks the server to stop without waiting; a stop already pending or a server already gone (the
  // channel closed) makes it a no-op.
  void stop() const;

  // A copy of the server task's handle: each copy can be awaited on its own; success once the task has
  // returned, panicked (with its text) when it failed, for instance to bind its port.
  core::JoinHandle<void> task() const { return task_; }

  const std::shared_ptr<ApiServerShared>& shared() const { return shared_; }

 private:
  // Declared in reverse of their release order: the shared reference, then the stop sender (closing the
  // stop channel), then this copy of the task handle.
  core::JoinHandle<void> task_;
  ApiStopSender stop_sender_;
  std::shared_ptr<ApiServerShared> shared_;
};

// The real server body: logs "Starting API server on port 9455" and serves 127.0.0.1:9455 until stopped.
boost::asio::awaitable<void> run_api_server(std::shared_ptr<ApiServerShared> shared, ApiStopReceiver stop_receiver);

// Makes the shared records (broadcast channel of 128 items with no receiver, empty registry, the handler)
// and the stop channel, starts `body` on `runtime` with a reference to the shared record and the stop
// receiver, and returns at once. Cannot fail; logs nothing itself.
ApiServerHandle spawn_api_server(core::Runtime& runtime, ApiMessageHandler message_handler,
                                 ApiServerBody body = run_api_server);

}  // namespace tessaly::api
