#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "server_test_support.hpp"

namespace tessaly::api {
namespace {

using namespace testing;

TEST(ApiServerLife, APortAlreadyTakenEndsTheTaskWithTheBindFailure) {
  LogWatch log;
  const std::uint16_t port = free_port();
  PortHolder taken(port);
  ApiServerHandle server = spawn_api_server(ignore_message, serve_on(port));
  const auto outcome = server.task().wait();
  ASSERT_FALSE(outcome.has_value());
  ASSERT_TRUE(outcome.error().is_panic());
  EXPECT_EQ(outcome.error().panic->payload,
            "failed to bind to address: Address already in use (os error 98, kind AddrInUse)");
  server.stop();  // the channel is closed: ignored
  // The process runs on: another server binds a free port and answers.
  TestServer other;
  EXPECT_EQ(connect_error("127.0.0.1", other.port), 0);
}

TEST(ApiServerLife, ListensOnTheIpv4LoopbackOnly) {
  TestServer server;
  EXPECT_EQ(connect_error("127.0.0.1", server.port), 0);
  EXPECT_NE(connect_error("::1", server.port), 0);
}

TEST(ApiServerLife, StopEndsTheTaskAndClosesTheListeningSocket) {
  TestServer server;
  server.handle->stop();
  server.handle->stop();
  EXPECT_TRUE(server.handle->task().wait().has_value());
  EXPECT_EQ(server.log.count("Shutting down API server"), 1u);
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
}

TEST(ApiServerLife, DroppingTheHandleStopsTheServer) {
  TestServer server;
  auto task = server.handle->task();
  server.handle.reset();
  EXPECT_TRUE(task.wait().has_value());
  EXPECT_EQ(server.log.count("Shutting down API server"), 1u);
  EXPECT_EQ(connect_error("127.0.0.1", server.port), ECONNREFUSED);
}

}  // namespace
}  // namespace tessaly::api
