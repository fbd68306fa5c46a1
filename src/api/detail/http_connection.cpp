#include "api/detail/http_connection.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "api/detail/http2_connection.hpp"
#include "api/detail/peer_owner.hpp"
#include "api/detail/routes.hpp"
#include "api/detail/websocket_session.hpp"
#include "api/detail/websocket_upgrade.hpp"
#include "core/log.hpp"

namespace tessaly::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A request head larger than this is refused (431): nothing the API needs comes near it.
inline constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The most read at once while waiting for a request, and while reading the rest of one.
inline constexpr std::size_t kFirstReadBytes = 4096;
inline constexpr std::size_t kRequestReadBytes = 16 * 1024;

// Request bodies are read and dropped: no route reads one.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

using Request = http::request<DiscardBody>;

// What is wrong with the request's Host fields, if anything: an HTTP/1.1 request carries exactly one, a
// request of any version at most one (RFC 9112, section 3.2).
std::optional<std::string_view> host_field_fault(const Request& request) {
  const std::size_t hosts = request.count(http::field::host);
  if (hosts > 1) return "more than one Host field";
  if (hosts == 0 && request.version() >= 11) return "no Host field";
  return std::nullopt;
}

}  // namespace

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, ConnectionSlot slot, core::Sender<HttpServer::Open> open,
                 std::shared_ptr<ApiServerShared> shared, std::shared_ptr<const RouteConfig> config,
                 std::optional<std::uint32_t> admitted_uid)
      : slot_(std::move(slot)),
        socket_(std::move(socket)),
        open_(std::move(open)),
        shared_(std::move(shared)),
        config_(std::move(config)),
        admitted_uid_(admitted_uid) {}

  void start() {
    asio::co_spawn(socket_.get_executor(), run(shared_from_this()),
                   [](std::exception_ptr error) { log_escaped_exception(error, "server connection error"); });
  }

  // From any thread: no further request, and no read waits any more: what the client has already sent is
  // still read (and a request it completes answered), then the connection closes.
  void finish() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->on_finish(); });
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<HttpConnection> self) { co_await self->serve(); }

  void on_finish() {
    if (upgraded_) return;
    finishing_ = true;
    if (http2_) return http2_->finish();
    if (reading_) {
      boost::system::error_code ec;
      socket_.cancel(ec);
    }
  }

  std::size_t waiting_bytes() {
    boost::system::error_code ec;
    return socket_.available(ec);
  }

  // Reads what the client sends next into the buffer, at most `at_most` bytes. Once the server stops,
  // only bytes that have already arrived are read: a read waiting then is cancelled, and with nothing
  // waiting the read ends at once with operation_aborted, so a client that stalls mid-request cannot hold
  // up the stop.
  asio::awaitable<beast::error_code> read_more(std::size_t at_most) {
    for (;;) {
      if (finishing_) {
        const std::size_t waiting = waiting_bytes();
        if (waiting == 0) co_return asio::error::operation_aborted;
        at_most = std::min(at_most, waiting);
      }
      reading_ = true;
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(at_most), asio::as_tuple(asio::use_awaitable));
      reading_ = false;
      buffer_.commit(n);
      if (ec == asio::error::operation_aborted && finishing_) continue;  // the stop: looked at above
      co_return ec;
    }
  }

  // Waits for the first bytes of the next request. False when the connection is to close instead: the
  // server is stopping and the client has sent nothing, or the client has gone.
  asio::awaitable<bool> wait_for_request() {
    if (buffer_.size() > 0) co_return true;
    const auto ec = co_await read_more(kFirstReadBytes);
    if (!ec) co_return true;
    if (ec != asio::error::eof && ec != asio::error::operation_aborted)
      TESSALY_ERROR("server connection error: reading a request: {}", ec.message());
    co_return false;
  }

  // Parses one request from the buffer, reading more while the parser needs it. end_of_stream when the
  // client closed before sending anything; operation_aborted when the stop came first.
  asio::awaitable<beast::error_code> read_request(http::request_parser<DiscardBody>& parser) {
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more) co_return ec;
        if (parser.is_done()) co_return beast::error_code();
        if (!ec && used > 0) continue;
      }
      const auto ec = co_await read_more(kRequestReadBytes);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return http::error::end_of_stream;
        // A message that ends with the connection (a body without a length) is complete now.
        beast::error_code eof;
        parser.put_eof(eof);
        co_return eof;
      }
      if (ec) co_return ec;
    }
  }

  enum class Protocol { Http1, Http2, Stopped };

  // Reads until the buffer holds the HTTP/2 preface or something that cannot begin it. Stopped: the stop
  // came while what has arrived could still begin the preface.
  asio::awaitable<Protocol> opening_protocol() {
    for (;;) {
      const auto data = buffer_.cdata();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      if (seen.size() >= kHttp2Preface.size())
        co_return seen.starts_with(kHttp2Preface) ? Protocol::Http2 : Protocol::Http1;
      if (!kHttp2Preface.starts_with(seen)) co_return Protocol::Http1;
      const auto ec = co_await read_more(kHttp2Preface.size() - seen.size());
      if (ec == asio::error::operation_aborted) co_return Protocol::Stopped;
      if (ec) co_return Protocol::Http1;  // the HTTP/1.1 reading that follows reports it
    }
  }

  // Whether the client's socket belongs to the admitted user. The Origin and Host checks only stop
  // browsers; this stops another account's processes, whatever they send.
  bool admits_peer() {
    if (!admitted_uid_) return true;
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    const auto local = ec ? tcp::endpoint() : socket_.local_endpoint(ec);
    if (ec) {
      // The client has gone already: nothing to answer and no one to name.
      TESSALY_WARN("API connection refused: its addresses cannot be read: {}", ec.message());
      return false;
    }
    const auto owner = loopback_peer_owner(peer, local);
    if (!owner) {
      TESSALY_WARN("API connection from port {} refused: the owner of the client's socket cannot be found ({})",
                   peer.port(), owner.error());
      return false;
    }
    if (*owner != *admitted_uid_) {
      TESSALY_WARN("API connection from port {} refused: the client's socket belongs to uid {}, not to uid {}",
                   peer.port(), *owner, *admitted_uid_);
      return false;
    }
    return true;
  }

  asio::awaitable<void> serve() {
    if (!admits_peer()) co_return close();
    if (!co_await wait_for_request()) co_return close();
    const Protocol protocol = co_await opening_protocol();
    if (protocol == Protocol::Stopped) co_return close();
    if (protocol == Protocol::Http2) {
      http2_.emplace(socket_, buffer_, config_);
      if (finishing_) http2_->finish();
      co_await http2_->run();
      co_return close();
    }
    for (;;) {
      if (!co_await wait_for_request()) break;
      http::request_parser<DiscardBody> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      parser.eager(true);
      const auto ec = co_await read_request(parser);
      if (ec == http::error::end_of_stream) break;
      if (ec == asio::error::operation_aborted) {
        TESSALY_DEBUG("API connection closed at the stop with its request unfinished");
        break;
      }
      if (ec) {
        TESSALY_ERROR("server connection error: reading a request: {}", ec.message());
        co_await answer_bad_request(ec == http::error::header_limit ? 431 : 400);
        break;
      }
      Request& request = parser.get();
      if (const auto fault = host_field_fault(request)) {
        TESSALY_ERROR("server connection error: reading a request: {}", *fault);
        co_await answer_bad_request(400);
        break;
      }
      RequestView view{request.method_string(), request.target(), {}, {}};
      for (const auto& field : request) view.headers.emplace_back(field.name_string(), field.value());
      auto routed = route_api_request(*config_, view, /*can_upgrade=*/true);
      if (auto* admit = std::get_if<Admit>(&routed)) co_return co_await upgrade(admit->key);
      const bool keep_alive = request.keep_alive() && !finishing_;
      if (!co_await write_answer(std::get<Answer>(std::move(routed)), request.version(), keep_alive)) co_return;
      if (!keep_alive) break;
    }
    close();
  }

  asio::awaitable<bool> write_answer(Answer answer, unsigned version, bool keep_alive) {
    http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    response.body() = std::move(answer.body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket_, response, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      TESSALY_ERROR("server connection error: writing an answer: {}", ec.message());
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> answer_bad_request(unsigned status) {
    // A named value: GCC 12 frees a braced temporary passed into a coroutine twice.
    Answer answer{status, {}, {}};
    (void)co_await write_answer(std::move(answer), 11, false);
  }

  // The protocol switch: from here the connection is the client session's, and no longer the HTTP
  // server's to drain.
  asio::awaitable<void> upgrade(std::string key) {
    upgraded_ = true;
    open_.reset();
    co_await switch_to_api_websocket(std::move(socket_), std::move(buffer_), std::move(key), shared_, std::move(slot_));
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  // Declared before the socket, so destroyed after it: the slot is released once the socket is closed.
  ConnectionSlot slot_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<core::Sender<HttpServer::Open>> open_;
  std::shared_ptr<ApiServerShared> shared_;
  std::shared_ptr<const RouteConfig> config_;
  std::optional<std::uint32_t> admitted_uid_;
  std::optional<Http2Connection> http2_;
  bool reading_ = false;
  bool finishing_ = false;
  bool upgraded_ = false;
};

HttpServer::HttpServer(std::shared_ptr<ApiServerShared> shared, std::optional<std::uint32_t> admitted_uid)
    : shared_(std::move(shared)),
      config_(std::make_shared<const RouteConfig>(RouteConfig::from_environment())),
      admitted_uid_(admitted_uid),
      drained_([this] {
        auto [sender, receiver] = core::unbounded_channel<Open>();
        open_.emplace(std::move(sender));
        return std::move(receiver);
      }()) {}

HttpServer::~HttpServer() = default;

void HttpServer::serve(tcp::socket socket, ConnectionSlot slot) {
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  auto connection =
      std::make_shared<HttpConnection>(std::move(socket), std::move(slot), *open_, shared_, config_, admitted_uid_);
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
