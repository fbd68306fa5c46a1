#include "api/server_shared.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"

namespace tessaly::api {
namespace {

namespace asio = boost::asio;

ApiMessageResult ignore_message(std::span<const std::uint8_t>) { return {}; }

TEST(ApiClientRegistry, EntryLivesWhileItHoldsAnId) {
  ApiClientRegistry registry;
  registry.register_client("", 1);
  registry.register_client("", 2);
  registry.register_client("", 2);  // the same id drawn twice shares one element
  EXPECT_EQ(registry.snapshot(), (ApiClientRegistry::Map{{"", {1, 2}}}));
  registry.unregister_client("", 2);
  EXPECT_EQ(registry.snapshot(), (ApiClientRegistry::Map{{"", {1}}}));
  registry.unregister_client("other", 1);  // unknown route: nothing
  registry.unregister_client("", 7);       // unknown id: nothing
  EXPECT_EQ(registry.snapshot(), (ApiClientRegistry::Map{{"", {1}}}));
  registry.unregister_client("", 1);
  EXPECT_TRUE(registry.snapshot().empty());
}

// The application shell's double of the server body: the two lines of the real one, ending on a stop or
// on the channel's close. It waits for `gate` first, so the test decides what is in the channel when the
// body looks, and it reports each stop it takes.
struct BodyDouble {
  std::shared_ptr<core::OneshotReceiver<int>> gate;
  std::shared_ptr<core::Sender<std::string>> seen;

  ApiServerBody body() const {
    return [gate = gate, seen = seen](std::shared_ptr<ApiServerShared>, ApiStopReceiver stop) -> asio::awaitable<void> {
      TESSALY_INFO("Starting API server on port 9455");
      (void)co_await gate->async_recv();
      auto got = co_await stop.async_recv();
      (void)seen->send(got ? "stop" : "closed");
      if (got && stop.try_recv()) (void)seen->send("another stop");
      TESSALY_INFO("Shutting down API server");
    };
  }
};

struct Fixture {
  Fixture() {
    auto [gate_tx, gate_rx] = core::oneshot_channel<int>();
    auto [seen_tx, seen_rx] = core::unbounded_channel<std::string>();
    open_gate.emplace(std::move(gate_tx));
    seen.emplace(std::move(seen_rx));
    body = {std::make_shared<core::OneshotReceiver<int>>(std::move(gate_rx)),
            std::make_shared<core::Sender<std::string>>(std::move(seen_tx))};
  }
  void open() { (void)std::move(*open_gate).send(1); }

  core::log::ScopedCapture log;
  std::optional<core::OneshotSender<int>> open_gate;
  std::optional<core::Receiver<std::string>> seen;
  BodyDouble body;
};

TEST(SpawnApiServer, MakesTheRecordsAndRunsTheGivenBody) {
  Fixture fixture;
  bool handled = false;
  ApiServerHandle server = spawn_api_server(
      core::Runtime::global(),
      [&handled](std::span<const std::uint8_t>) -> ApiMessageResult {
        handled = true;
        return {};
      },
      fixture.body.body());
  const auto& shared = *server.shared();
  EXPECT_EQ(shared.broadcast_sender.receiver_count(), 0u);  // no subscriber until a client connects
  EXPECT_TRUE(shared.clients.snapshot().empty());
  ASSERT_TRUE(shared.message_handler(std::span<const std::uint8_t>()).has_value());
  EXPECT_TRUE(handled);

  auto receiver = shared.broadcast_sender.subscribe();
  ASSERT_TRUE(shared.broadcast_sender.send({"", "hello"}).has_value());
  EXPECT_EQ(receiver.try_recv(), (core::RecvResult<ApiBroadcastItem>(ApiBroadcastItem{"", "hello"})));

  server.stop();
  fixture.open();
  EXPECT_EQ(fixture.seen->recv(), core::RecvResult<std::string>("stop"));
  EXPECT_TRUE(server.task().wait().has_value());
  EXPECT_EQ(fixture.log.messages(),
            (std::vector<std::string>{"Starting API server on port 9455", "Shutting down API server"}));
}

TEST(SpawnApiServer, ASecondStopChangesNothing) {
  Fixture fixture;
  auto server =
      std::make_unique<ApiServerHandle>(spawn_api_server(core::Runtime::global(), ignore_message, fixture.body.body()));
  server->stop();
  server->stop();
  auto task = server->task();
  fixture.open();
  EXPECT_EQ(fixture.seen->recv(), core::RecvResult<std::string>("stop"));
  EXPECT_TRUE(task.wait().has_value());
  server->stop();  // the server is gone and its receiver with it: nothing happens
  server.reset();
  EXPECT_FALSE(fixture.seen->try_recv().has_value());  // the second stop left nothing behind
}

TEST(SpawnApiServer, DroppingTheHandleStopsTheServer) {
  Fixture fixture;
  std::optional<ApiServerHandle> server(spawn_api_server(core::Runtime::global(), ignore_message, fixture.body.body()));
  auto task = server->task();
  std::weak_ptr<ApiServerShared> shared = server->shared();
  server.reset();
  fixture.open();
  EXPECT_EQ(fixture.seen->recv(), core::RecvResult<std::string>("closed"));
  EXPECT_TRUE(task.wait().has_value());
  EXPECT_TRUE(shared.expired());  // the task released its reference when it ended
}

TEST(SpawnApiServer, EveryWaiterOnACopyGetsTheOutcome) {
  Fixture fixture;
  ApiServerHandle server = spawn_api_server(core::Runtime::global(), ignore_message, fixture.body.body());
  auto first = server.task();
  auto second = server.task();
  server.stop();
  fixture.open();
  EXPECT_TRUE(first.wait().has_value());
  EXPECT_TRUE(second.wait().has_value());
}

}  // namespace
}  // namespace tessaly::api
