/*
 * Serves HTTP/2 on one accepted socket through an nghttp2 server session that does no I/O of its
 * own. run() feeds it received bytes, the callbacks collect each request in a Stream, and a
 * request's last frame makes answer() route it and queue the response. flush() then writes out
 * whatever nghttp2 has queued, so each pass of the loop writes before it reads. finish() queues a
 * GOAWAY and wakes a pending read so that the loop can send it. The flags the two share are plain
 * bools without a lock, so finish() must not run in parallel with run().
 */
#include "api/detail/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/log.hpp"

namespace tessaly::api::detail {

namespace asio = boost::asio;

namespace {
inline constexpr std::string_view kHttp2ConnectionLogTarget = "tessaly_lib::api";
inline constexpr std::uint32_t kMaxConcurrentStreams = 100;

struct Stream {
  std::string method;
  std::string path;
  std::string authority;
  std::vector<std::pair<std::string, std::string>> headers;
  // The answer's body and how much of it nghttp2 has taken.
  std::string body;
  std::size_t sent = 0;
};

// Views the bytes without copying: whoever keeps the text past the nghttp2 call that supplied it
// has to make a string of it.
std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

struct Http2Connection::Session {
  Session(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& received, std::shared_ptr<const RouteConfig> config)
      : socket(socket), received(received), config(std::move(config)) {}
  // nghttp2 keeps this object's address as its user data and the destructor frees the session, so
  // a copy would leave callbacks on the wrong object and free the session twice.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Both references are borrowed from the caller, so the socket and the buffer have to outlive the
  // connection.
  asio::ip::tcp::socket& socket;
  boost::beast::flat_buffer& received;
  std::shared_ptr<const RouteConfig> config;
  nghttp2_session* session = nullptr;
  // Keyed by stream id. An entry lives from the request's first HEADERS frame until nghttp2 closes
  // the stream, which keeps the body in place while read_body() still sends from it.
  std::map<std::int32_t, Stream> streams;
  // True just while run() is suspended in a socket read, which tells finish() that a cancel will
  // hit that read and not a write.
  bool reading = false;
  bool finishing = false;

  ~Session() {
    // Still null when run() was never started or could not create the session.
    if (session) nghttp2_session_del(session);
  }

  static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Trailers also arrive as HEADERS but in another category, so they open no new entry; their
    // fields join the stream's existing headers.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(user_data).streams[frame->hd.stream_id];
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                       const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
    auto& self = of(user_data);
    const auto it = self.streams.find(frame->hd.stream_id);
    if (it == self.streams.end()) return 0;
    const auto key = as_view(name, name_size);
    const auto text = std::string(as_view(value, value_size));
    if (key == ":method") {
      it->second.method = text;
    } else if (key == ":path") {
      it->second.path = text;
    } else if (key == ":authority") {
      it->second.authority = text;
    } else if (!key.starts_with(':')) {
      // Other pseudo-headers, such as :scheme, are dropped. A repeated field keeps one entry per
      // occurrence, in order of arrival.
      it->second.headers.emplace_back(std::string(key), text);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      // END_STREAM sits on the HEADERS frame of a request without a body and otherwise on its last
      // DATA frame or its trailers. No data callback is registered, so body bytes are discarded
      // and routing sees the headers alone.
      return of(user_data).answer(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    of(user_data).streams.erase(stream_id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& self = of(user_data);
    const auto it = self.streams.find(stream_id);
    // This error makes nghttp2 reset the one stream, while the connection goes on.
    if (it == self.streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& stream = it->second;
    // A 40000-byte body asked for in pieces of 16384 goes out as 16384, 16384 and 7232 bytes; the
    // last piece brings sent to the body's size and sets the EOF flag.
    const std::size_t n = std::min(length, stream.body.size() - stream.sent);
    std::copy_n(stream.body.data() + stream.sent, n, buffer);
    stream.sent += n;
    if (stream.sent == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The request is complete: route it and submit the answer.
  int answer(std::int32_t stream_id) {
    const auto it = streams.find(stream_id);
    if (it == streams.end()) return 0;
    auto& stream = it->second;
    RequestView view{stream.method, stream.path, {}, stream.authority};
    for (const auto& [name, value] : stream.headers) view.headers.emplace_back(name, value);
    auto routed = route_api_request(*config, view, /*can_upgrade=*/false);
    // std::get throws if the route result holds anything but an Answer, so this line relies on
    // can_upgrade being false.
    Answer answer = std::get<Answer>(std::move(routed));
    const std::string status = std::to_string(answer.status);
    const std::string length = std::to_string(answer.body.size());
    const std::string content_type(answer.content_type);
    const auto header = [](std::string_view name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    // HTTP/2 requires pseudo-headers ahead of regular fields, so :status stays first. The entries
    // point into local strings, which is enough because nghttp2 copies names and values on submit.
    std::vector<nghttp2_nv> headers{header(":status", status)};
    if (!content_type.empty()) headers.push_back(header("content-type", content_type));
    headers.push_back(header("content-length", length));
    // nghttp2 pulls the body later, during flush(), so it moves into the stream instead of dying
    // with this call. An empty body gets no provider, and the HEADERS frame then ends the stream
    // itself.
    stream.body = std::move(answer.body);
    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    const int rv = nghttp2_submit_response(session, stream_id, headers.data(), headers.size(),
                                           stream.body.empty() ? nullptr : &provider);
    // A callback failure makes the surrounding nghttp2_session_mem_recv fail, so feed() returns
    // false and the whole connection ends.
    return rv == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // Everything nghttp2 has to send, written out: the number of bytes, or nothing after a failure.
  asio::awaitable<std::optional<std::size_t>> flush() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        TESSALY_ERROR_TO(kHttp2ConnectionLogTarget, "server connection error: {}",
                         nghttp2_strerror(static_cast<int>(n)));
        co_return std::nullopt;
      }
      if (n == 0) break;
      // The block nghttp2 returns is valid only until the next mem_send call, hence the copy;
      // joining the blocks also gives one socket write.
      out.append(as_view(data, static_cast<std::size_t>(n)));
    }
    if (out.empty()) co_return 0;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      TESSALY_ERROR_TO(kHttp2ConnectionLogTarget, "server connection error: writing HTTP/2 frames: {}", ec.message());
      co_return std::nullopt;
    }
    co_return written;
  }

  bool feed(const std::uint8_t* data, std::size_t size) {
    // The callbacks run inside this call; what they submit is merely queued until the next
    // flush().
    const ssize_t rv = nghttp2_session_mem_recv(session, data, size);
    if (rv < 0) {
      TESSALY_ERROR_TO(kHttp2ConnectionLogTarget, "server connection error: {}",
                       nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    return true;
  }
};

Http2Connection::Http2Connection(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& received,
                                 std::shared_ptr<const RouteConfig> config)
    : session_(std::make_unique<Session>(socket, received, std::move(config))) {}

Http2Connection::~Http2Connection() = default;

asio::awaitable<void> Http2Connection::run() {
  auto& s = *session_;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
  const int created = nghttp2_session_server_new(&s.session, callbacks, &s);
  // The session has its own copy of the callbacks, so the table can go whether or not creation
  // succeeded.
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    TESSALY_ERROR_TO(kHttp2ConnectionLogTarget, "server connection error: {}", nghttp2_strerror(created));
    co_return;
  }
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // A finish() that came before the session existed could only set the flag; its GOAWAY is queued
  // here, after the SETTINGS that must open the server's side.
  if (s.finishing) finish();

  // Bytes read before this connection took over come first, or nghttp2 would miss the start of the
  // client's stream.
  const auto first = s.received.cdata();
  if (!s.feed(static_cast<const std::uint8_t*>(first.data()), first.size())) co_return;
  s.received.consume(s.received.size());

  std::array<std::uint8_t, 16384> chunk{};
  for (;;) {
    const auto written = co_await s.flush();
    if (!written) co_return;
    // Something was queued while the write ran (a GOAWAY from finish(), say): send it before reading.
    // Only after a write: nghttp2 also wants to write what the client's flow control holds back.
    if (*written > 0 && nghttp2_session_want_write(s.session)) continue;
    // nghttp2 stops wanting input once a GOAWAY has gone out and no stream it covers is left,
    // which is the orderly end of the connection.
    if (!nghttp2_session_want_read(s.session)) co_return;
    std::size_t at_most = chunk.size();
    if (s.finishing) {
      // Once the GOAWAY is out, only frames that have already arrived are read: a stream whose client
      // stalls mid-request cannot hold up the stop.
      boost::system::error_code waiting_error;
      const std::size_t waiting = s.socket.available(waiting_error);
      if (waiting == 0) co_return;
      // With 500 bytes waiting the read asks for 500, with 20000 it asks for 16384, so it does not
      // have to wait for the client. A failed query reports 0 and ends the loop above.
      at_most = std::min(at_most, waiting);
    }
    s.reading = true;
    auto [ec, n] =
        co_await s.socket.async_read_some(asio::buffer(chunk.data(), at_most), asio::as_tuple(asio::use_awaitable));
    s.reading = false;
    if (ec == asio::error::operation_aborted) continue;  // woken by finish() to send the GOAWAY
    if (ec == asio::error::eof) co_return;
    if (ec) {
      TESSALY_ERROR_TO(kHttp2ConnectionLogTarget, "server connection error: reading HTTP/2 frames: {}", ec.message());
      co_return;
    }
    if (!s.feed(chunk.data(), n)) co_return;
  }
}

void Http2Connection::finish() {
  auto& s = *session_;
  s.finishing = true;
  if (!s.session) return;
  nghttp2_submit_goaway(s.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s.session),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  // Cancelling aborts every pending operation on the socket, so it is done only during a read; a
  // write under way is left whole, and run() finds the GOAWAY queued after it.
  if (s.reading) {
    boost::system::error_code ec;
    s.socket.cancel(ec);
  }
}

}  // namespace tessaly::api::detail
