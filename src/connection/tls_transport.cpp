// The only translation unit of the core that includes Boost.Beast: the WebSocket client of the
// relay connection and the HTTPS client of the registration.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <mutex>
#include <optional>

#include "common/dead_peer.h"
#include "common/use_nothrow.h"
#include "config/relay_host.h"
#include "connection/frame_writer.h"
#include "connection/tls_transport.h"
#include "connection/watched_stream.h"

namespace corvane::connection {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The closing handshake is the only WebSocket operation with a time limit: without one, a relay
// that never answers our Close frame would keep a stopped loop from ever finishing.
constexpr std::chrono::seconds kCloseTimeLimit{5};
// Masking buffer of the WebSocket writes (see connect).
constexpr std::size_t kWriteBufferBytes = std::size_t{256} * 1024;

using TlsStream = ssl::stream<beast::tcp_stream>;
// The stall watch sits between the WebSocket layer and TLS: every frame written, Beast's and the
// pieced ones alike, passes through it.
using WatchedTls = WatchedStream<TlsStream>;
using WsStream = websocket::stream<WatchedTls>;

struct ParsedUrl {
  std::string authority;  // what the Host header carries: host, and the port unless default
  std::string host;
  std::string port;
  std::string target;
};

std::optional<ParsedUrl> parse_url(std::string_view url, std::string_view scheme) {
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  ParsedUrl parsed;
  parsed.authority = std::string(url.substr(0, slash));
  parsed.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (parsed.authority.empty()) return std::nullopt;
  auto hp = config::split_host_port(parsed.authority);
  parsed.host = std::move(hp.host);
  parsed.port = std::move(hp.port);
  if (parsed.host.empty() || parsed.port.empty()) return std::nullopt;
  return parsed;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// No delay for the small frames of the protocol, and the dead-peer watch: the loop sends no pings
// of its own, so a relay that vanished would otherwise leave the program "connected" for ever.
void tune_socket(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  watch_for_dead_peer(socket.native_handle());
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

std::string describe(std::string_view step, const error_code& ec, const Deadline& deadline = {}) {
  // Past the deadline the layers report the closed socket in their own words.
  if (ec == beast::error::timeout || (deadline && std::chrono::steady_clock::now() >= *deadline))
    return std::string(step) + ": timed out";
  return std::string(step) + ": " + ec.message();
}

// TCP connection to each resolved address in turn, then TLS with SNI and host-name
// verification. With a deadline, the TCP connection and every read and write until the
// caller lifts it (expires_never) fail with beast::error::timeout once it has passed. Returns an
// error text, empty on success.
asio::awaitable<std::string> open_tls(TlsStream& stream, const ParsedUrl& url,
                                      Deadline deadline = {}) {
  tcp::resolver resolver(stream.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, use_nothrow);
  if (rec) co_return describe("resolve", rec);
  if (deadline) beast::get_lowest_layer(stream).expires_at(*deadline);
  auto [cec, endpoint] =
      co_await beast::get_lowest_layer(stream).async_connect(results, use_nothrow);
  if (cec) co_return describe("connect", cec, deadline);
  tune_socket(beast::get_lowest_layer(stream).socket());

  // SNI carries host names only (RFC 6066); verification covers both names and addresses.
  if (!is_ip_literal(url.host)) {
    if (SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()) != 1) {
      co_return "TLS: cannot set the server name";
    }
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_nothrow);
  if (hec) co_return describe("TLS handshake", hec, deadline);
  co_return std::string();
}

class TlsSink final : public RawSink {
 public:
  explicit TlsSink(WatchedTls& stream) : stream_(stream) {}
  asio::awaitable<error_code> write(const char* data, std::size_t n) override {
    auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(data, n), use_nothrow);
    (void)written;
    co_return ec;
  }

 private:
  WatchedTls& stream_;
};

class BeastConnection final : public WsConnection {
 public:
  BeastConnection(std::unique_ptr<WsStream> ws, Capabilities relay_capabilities)
      : state_(std::make_shared<State>(std::move(ws))),
        relay_capabilities_(std::move(relay_capabilities)) {
    // Pings and pongs end a frame as a message does (the stall watch's frame count).
    state_->ws->control_callback(
        [&watch = state_->ws->next_layer().watch()](websocket::frame_type, beast::string_view) {
          watch.frame_finished();
        });
  }

  const Capabilities& relay_capabilities() const override { return relay_capabilities_; }

  asio::awaitable<WsItem> next() override {
    if (!reading_) {
      reading_ = true;
      asio::co_spawn(state_->ws->get_executor(), read_one(state_), asio::detached);
    }
    auto [ec, item] = co_await state_->items.async_receive(use_nothrow);
    if (ec) co_return WsItem{WsItem::Kind::Error, ec.message()};
    reading_ = false;
    co_return std::move(item);
  }

  asio::awaitable<void> send_text(std::string text) override {
    state_->ws->text(true);
    auto [ec, n] = co_await state_->ws->async_write(asio::buffer(text), use_nothrow);
    (void)ec;
    (void)n;
  }

  // Straight to the TLS stream as one frame, escaped while it is written. Nothing else reads
  // or writes meanwhile (the loop serves one request at a time and has no read pending while it
  // answers), so Beast's framing state is never crossed.
  asio::awaitable<void> send_pieced(PiecedText& text, std::size_t size,
                                    const asio::any_io_executor& helper) override {
    TlsSink sink(state_->ws->next_layer());
    const error_code ec = co_await write_text_frame(text, size, helper, sink);
    (void)ec;
  }

  asio::awaitable<void> close() override {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kCloseTimeLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    state_->ws->set_option(limits);
    // close_code::none: the Close frame has an empty payload (no status code, no reason).
    auto [ec] = co_await state_->ws->async_close(websocket::close_code::none, use_nothrow);
    (void)ec;
    if (reading_) {
      // The pending read ends with the peer's Close frame, or with the failed connection.
      auto [rec, item] = co_await state_->items.async_receive(use_nothrow);
      (void)rec;
      reading_ = false;
    }
  }

 private:
  struct State {
    explicit State(std::unique_ptr<WsStream> stream)
        : ws(std::move(stream)), items(ws->get_executor(), 1) {}
    std::unique_ptr<WsStream> ws;
    asio::experimental::channel<void(error_code, WsItem)> items;
  };

  // Reads one message; pings are answered by Beast with a pong of the same payload. Owns the
  // state so that a read left pending by a cancelled next() keeps the stream alive.
  static asio::awaitable<void> read_one(std::shared_ptr<State> state) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await state->ws->async_read(buffer, use_nothrow);
    (void)n;
    StallWatch& watch = state->ws->next_layer().watch();
    WsItem item;
    if (!ec) watch.frame_finished();
    if (!watch.reason().empty()) {
      // The watch closed the socket; what the read saw of that is no explanation.
      item.kind = WsItem::Kind::Error;
      item.text = watch.reason();
    } else if (!ec) {
      item.kind = state->ws->got_text() ? WsItem::Kind::Text : WsItem::Kind::Binary;
      item.text = beast::buffers_to_string(buffer.data());
    } else if (ec == websocket::error::closed) {
      item.kind = WsItem::Kind::Closed;
    } else if (ec == http::error::end_of_stream || ec == asio::error::eof) {
      item.kind = WsItem::Kind::EndOfStream;
    } else {
      item.kind = WsItem::Kind::Error;
      item.text = ec.message();
    }
    auto [sec] = co_await state->items.async_send(error_code{}, std::move(item), use_nothrow);
    (void)sec;
  }

  std::shared_ptr<State> state_;
  Capabilities relay_capabilities_;
  bool reading_ = false;
};

class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(ConnectionLimits limits)
      : limits_(limits), context_(ssl::context::tls_client) {
    error_code ec;
    // The system's roots; SSL_CERT_FILE / SSL_CERT_DIR (read by OpenSSL itself) may override.
    context_.set_default_verify_paths(ec);
    context_.set_verify_mode(ssl::verify_peer, ec);
  }

  asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect(std::string url,
                                                                 Capabilities offer) override {
    const auto parsed = parse_url(url, "wss://");
    if (!parsed) co_return make_error("invalid relay address");
    // TCP, TLS and the upgrade together: a relay that accepts and then says nothing must not
    // keep the loop "connecting" for ever.
    const Deadline deadline = limits_.connect == std::chrono::steady_clock::duration::zero()
                                  ? Deadline{}
                                  : Deadline{std::chrono::steady_clock::now() + limits_.connect};
    auto executor = co_await asio::this_coro::executor;
    auto ws = std::make_unique<WsStream>(executor, context_);
    TlsStream& tls = ws->next_layer().next_layer();
    if (auto failure = co_await open_tls(tls, *parsed, deadline); !failure.empty()) {
      co_return make_error(std::move(failure));
    }
    if (!offer.empty()) {
      ws->set_option(websocket::stream_base::decorator(
          [header = offer.str()](websocket::request_type& request) {
            request.set(kCapabilitiesHeader, header);
          }));
    }
    websocket::response_type response;
    auto [ec] =
        co_await ws->async_handshake(response, parsed->authority, parsed->target, use_nothrow);
    if (ec == websocket::error::upgrade_declined) {
      co_return make_error("WebSocket handshake: the relay answered " +
                           std::to_string(response.result_int()) + " " +
                           std::string(response.reason()));
    }
    if (ec) co_return make_error(describe("WebSocket handshake", ec, deadline));
    // Open: idle is fine for ever; only a stalled write or frame ends the connection.
    beast::get_lowest_layer(*ws).expires_never();
    ws->next_layer().watch().arm(limits_.write_stall, limits_.frame_stall,
                                 [&socket = beast::get_lowest_layer(*ws)] { socket.close(); });
    // A client masks what it sends through this buffer, one socket write per fill: Beast's
    // 4 KiB default turns a 50 MiB answer into some 13,000 TLS records and writes.
    ws->write_buffer_bytes(kWriteBufferBytes);
    auto offered = Capabilities::parse(response[kCapabilitiesHeader]);
    co_return std::unique_ptr<WsConnection>(
        std::make_unique<BeastConnection>(std::move(ws), std::move(offered)));
  }

  asio::awaitable<Result<HttpResponse>> post(std::string url, std::string body,
                                             std::string content_type) override {
    const auto parsed = parse_url(url, "https://");
    if (!parsed) co_return make_error("invalid relay address");
    auto executor = co_await asio::this_coro::executor;
    TlsStream stream(executor, context_);
    if (auto failure = co_await open_tls(stream, *parsed); !failure.empty()) {
      co_return make_error(std::move(failure));
    }
    http::request<http::string_body> request{http::verb::post, parsed->target, 11};
    request.set(http::field::host, parsed->authority);
    request.set(http::field::content_type, content_type);
    request.body() = std::move(body);
    request.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, request, use_nothrow);
    (void)written;
    if (wec) co_return make_error(describe("sending the request", wec));

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    auto [hec, header_bytes] =
        co_await http::async_read_header(stream, buffer, parser, use_nothrow);
    (void)header_bytes;
    if (hec) co_return make_error(describe("reading the response", hec));
    HttpResponse response;
    response.status = static_cast<int>(parser.get().result_int());
    response.reason = std::string(parser.get().reason());
    response.retry_after = std::string(parser.get()[http::field::retry_after]);
    if (response.status >= 400) co_return response;
    auto [bec, body_bytes] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    (void)body_bytes;
    if (bec) co_return make_error(describe("reading the response", bec));
    response.body = std::move(parser.get().body());
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return response;
  }

 private:
  const ConnectionLimits limits_;
  ssl::context context_;
};

}  // namespace

std::shared_ptr<Transport> make_tls_transport(ConnectionLimits limits) {
  return std::make_shared<TlsTransport>(limits);
}

}  // namespace corvane::connection
