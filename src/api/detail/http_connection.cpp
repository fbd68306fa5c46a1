#include "api/detail/http_connection.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace tessaly::api::detail {

namespace asio = boost::asio;
using asio::ip::tcp;

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, core::Sender<HttpServer::Open> open)
      : socket_(std::move(socket)), open_(std::move(open)) {}

  void start() {
    // The request handling is not wired yet: the connection is closed as soon as it is taken.
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void finish() {}

 private:
  tcp::socket socket_;
  std::optional<core::Sender<HttpServer::Open>> open_;
};

HttpServer::HttpServer(std::shared_ptr<ApiServerShared> shared)
    : shared_(std::move(shared)), drained_([this] {
        auto [sender, receiver] = core::unbounded_channel<Open>();
        open_.emplace(std::move(sender));
        return std::move(receiver);
      }()) {}

HttpServer::~HttpServer() = default;

void HttpServer::serve(tcp::socket socket) {
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  auto connection = std::make_shared<HttpConnection>(std::move(socket), *open_);
  connections_.push_back(connection);
  connection->start();
}

asio::awaitable<void> HttpServer::shutdown() {
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->finish();
  }
  connections_.clear();
  open_.reset();
  (void)co_await drained_.async_recv();
}

}  // namespace tessaly::api::detail
