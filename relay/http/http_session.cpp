#include "relay/http/http_session.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/range/iterator_range.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/devices/device_session.h"
#include "relay/devices/timing.h"
#include "relay/http/routes.h"
#include "relay/http/tls_stream.h"
#include "relay/mcp/mcp_messages.h"
#include "relay/ops/counters.h"
#include "relay/ops/log.h"

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using Response = http::response<http::string_body>;
using HeaderParser = http::request_parser<http::empty_body>;
using ReplyChannel = asio::experimental::channel<void(boost::system::error_code, HttpResponse)>;

constexpr std::size_t kHeaderLimit = std::size_t{16} * 1024;
constexpr std::uint64_t kMaxDrain = 64u << 20;

// Malformed HTTP (as opposed to a time-out or a closed connection), answered with 400.
bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Response to_beast(unsigned version, HttpResponse in) {
  Response res{static_cast<http::status>(in.status), version};
  res.set(http::field::server, "corvane-relay");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (!in.content_type.empty()) res.set(http::field::content_type, in.content_type);
  for (auto& [name, value] : in.headers) res.insert(name, value);
  res.body() = std::move(in.body);
  res.prepare_payload();
  if (in.close) res.keep_alive(false);
  return res;
}

asio::awaitable<bool> write(const HttpSessionContext& ctx, TlsStream& stream, Response res) {
  stream.expires_after(ctx.settings.write_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
  (void)n;
  co_return !ec;
}

// Reads and drops a declared body, so that the client sees the answer instead of a reset
// connection; gives up on bodies beyond kMaxDrain.
asio::awaitable<void> drain(const HttpSessionContext& ctx, TlsStream& stream,
                            beast::flat_buffer& buffer, std::uint64_t length) {
  if (length > kMaxDrain) co_return;
  std::uint64_t left = length > buffer.size() ? length - buffer.size() : 0;
  buffer.consume(buffer.size());
  // On the heap rather than in the coroutine frame: GCC 12 misreads the allocation of a frame
  // this large once it is inlined into its caller (-Wmismatched-new-delete).
  std::vector<char> scratch(std::size_t{64} * 1024);
  stream.expires_after(ctx.settings.body_timeout);
  while (left > 0) {
    auto [ec, n] = co_await stream.async_read_some(
        asio::buffer(scratch.data(),
                     static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()))),
        use_nothrow);
    if (ec) co_return;
    left -= n;
  }
}

asio::awaitable<void> refuse_upgrade(const HttpSessionContext& ctx, TlsStream& stream,
                                     unsigned version, unsigned status, std::string_view text) {
  HttpResponse res = text_response(status, text);
  res.close = true;
  co_await write(ctx, stream, to_beast(version, std::move(res)));
  stream.expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(use_nothrow);
}

// Completes once the client has closed its connection (the peer's end of the stream is read),
// or once cancelled; never while the connection is only open. Bytes that a client sends ahead (a
// pipelined request, a TLS alert before its FIN) are left where they are and looked past at
// intervals. Cancellable.
asio::awaitable<void> client_closed(tcp::socket& socket) {
  constexpr auto kLookAgain = std::chrono::milliseconds(250);
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    // Cancelled: the answer came first.
    if (ec == asio::error::operation_aborted) co_return;
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;
    timer.expires_after(kLookAgain);
    std::tie(ec) = co_await timer.async_wait(use_nothrow);
  }
}

// Runs the route handler and waits for its answer, which may come from another thread. A
// client that closes its connection meanwhile abandons the request (the route may then call it
// off); its answer is then dropped.
asio::awaitable<HttpResponse> answer(const HttpSessionContext& ctx, HttpRequest request,
                                     tcp::socket& socket) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ReplyChannel>(executor, 1);
  auto abandonment = std::make_shared<Abandonment>();
  request.abandonment = abandonment;
  handle_request(*ctx.routes, std::move(request), [channel, executor](HttpResponse res) {
    // Posted, never sent in place: the caller may be inside the router.
    asio::post(executor, [channel, res = std::move(res)]() mutable {
      channel->try_send(boost::system::error_code{}, std::move(res));
    });
  });
  auto got = co_await (channel->async_receive(use_nothrow) || client_closed(socket));
  if (got.index() == 1) {
    abandonment->abandon();
    HttpResponse gone = json_response(503, error_reply_text("null", kDeviceGone));
    gone.close = true;
    co_return gone;
  }
  auto [ec, res] = std::get<0>(std::move(got));
  if (ec) co_return json_response(503, error_reply_text("null", kDeviceGone));
  co_return std::move(res);
}

// The user name of the device signing in with the upgrade's target; the registry may look the
// token up on another thread.
asio::awaitable<std::optional<std::string>> device_for_upgrade(const HttpSessionContext& ctx,
                                                               std::string_view target) {
  auto executor = co_await asio::this_coro::executor;
  using DeviceChannel =
      asio::experimental::channel<void(boost::system::error_code, std::optional<std::string>)>;
  auto channel = std::make_shared<DeviceChannel>(executor, 1);
  find_device(*ctx.routes, target, [channel, executor](std::optional<std::string> username) {
    asio::post(executor, [channel, username = std::move(username)]() mutable {
      channel->try_send(boost::system::error_code{}, std::move(username));
    });
  });
  auto [ec, username] = co_await channel->async_receive(use_nothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(username);
}

// The steps of one connection, after Beast's advanced server: the TLS handshake, then the HTTP
// session reading one request after another, which a device's upgrade hands over to a device
// session of its own. Each step runs on the connection's strand.

// The TLS handshake, during which a full table may end the connection. False: it failed.
asio::awaitable<bool> handshake(const HttpSessionContext& ctx,
                                const std::shared_ptr<TlsStream>& stream,
                                ConnectionTable::Ticket& ticket) {
  auto executor = stream->get_executor();
  // A full table ends this connection while its handshake is unfinished: the socket is closed
  // on the connection's strand, and the handshake fails.
  ticket.on_evict([executor, weak = std::weak_ptr<TlsStream>(stream)] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) s->close();
    });
  });
  stream->expires_after(ctx.settings.handshake_timeout);
  auto [hec] = co_await stream->async_handshake(use_nothrow);
  if (hec) {
    RelayCounters::add(&ctx.counters->tls_handshakes_failed);
    co_return false;
  }
  ticket.established();
  co_return true;
}

// A device signing in: refused, or the stream handed over to a device session of its own.
asio::awaitable<void> upgrade_device(const HttpSessionContext& ctx, TlsStream& stream,
                                     HeaderParser& header_parser,
                                     std::unique_ptr<ConnectionTable::Ticket> ticket) {
  auto& head = header_parser.get();
  // A node cut off from the others turns devices away, so that they sign in where their
  // clients' requests can reach them.
  if (ctx.routes->cut_off->load()) {
    co_await refuse_upgrade(ctx, stream, head.version(), 503,
                            "This relay node cannot reach the cluster");
    co_return;
  }
  if (ctx.draining != nullptr && ctx.draining->load()) {
    co_await refuse_upgrade(ctx, stream, head.version(), 503, "This relay node is restarting");
    co_return;
  }
  auto username = co_await device_for_upgrade(ctx, head.target());
  if (!username) {
    co_await refuse_upgrade(ctx, stream, head.version(), 401, "Unknown device token");
    co_return;
  }
  ticket->authenticated();
  // On its own, so that the HTTP session's frames (parsers, read buffer) are gone while the
  // device idles.
  auto executor = stream.get_executor();
  asio::co_spawn(executor,
                 run_device_session(*ctx.devices, std::move(*username), std::move(stream),
                                    header_parser.release(), std::move(ticket)),
                 [](const std::exception_ptr& e) {
                   if (e) log_line("internal error in a device session");
                 });
}

// The request whose header header_parser holds: its body read within the plan's limit, the
// route's answer written. False when the connection ends after it.
asio::awaitable<bool> serve_request(const HttpSessionContext& ctx, TlsStream& stream,
                                    beast::flat_buffer& buffer, HeaderParser& header_parser,
                                    const BodyPlan& plan, const std::string& client) {
  auto length = header_parser.content_length();
  if (length && *length > plan.body_limit) {
    co_await drain(ctx, stream, buffer, *length);
    HttpResponse res = text_response(413, "Request body too large");
    res.close = true;
    co_await write(ctx, stream, to_beast(header_parser.get().version(), std::move(res)));
    co_return false;
  }

  http::request_parser<http::string_body> parser(std::move(header_parser));
  parser.body_limit(plan.body_limit);
  stream.expires_after(ctx.settings.body_timeout);
  auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_nothrow);
  (void)bn;
  if (bec == http::error::body_limit) {
    HttpResponse res = text_response(413, "Request body too large");
    res.close = true;
    co_await write(ctx, stream, to_beast(11, std::move(res)));
    co_return false;
  }
  if (bec) {
    if (is_parse_error(bec))
      co_await write(ctx, stream, to_beast(11, text_response(400, "Bad request")));
    co_return false;
  }
  auto req = parser.release();
  bool keep = req.keep_alive();
  unsigned version = req.version();
  stream.expires_never();

  HttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.host = std::string(req[http::field::host]);
  request.cookie = std::string(req[http::field::cookie]);
  request.authorization = std::string(req[http::field::authorization]);
  request.mcp_session_id = std::string(req["Mcp-Session-Id"]);
  if (auto version = req.find("MCP-Protocol-Version"); version != req.end())
    request.mcp_protocol_version = std::string(version->value());
  if (auto method = req.find("Mcp-Method"); method != req.end())
    request.mcp_method = std::string(method->value());
  if (auto name = req.find("Mcp-Name"); name != req.end())
    request.mcp_name = std::string(name->value());
  request.content_type = std::string(req[http::field::content_type]);
  for (const auto& accept : boost::make_iterator_range(req.equal_range(http::field::accept))) {
    std::string value(accept.value());
    request.accept = request.accept ? *request.accept + ", " + value : value;
  }
  if (auto origin = req.find(http::field::origin); origin != req.end())
    request.origin = std::string(origin->value());
  auto hosts = req.equal_range(http::field::host);
  request.host_headers = static_cast<std::size_t>(std::distance(hosts.first, hosts.second));
  if (const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name))
    request.tls_server_name = std::string(sni);
  request.body = std::move(req.body());
  request.client = client;
  request.received = Clock::now();

  HttpResponse res = co_await answer(ctx, std::move(request), stream.socket());
  TimePoint answered = res.device_answered;
  Response out = to_beast(version, std::move(res));
  // A draining relay lets no connection wait for another request.
  bool draining = ctx.draining != nullptr && ctx.draining->load();
  out.keep_alive(keep && out.keep_alive() && !draining);
  bool again = out.keep_alive();
  const bool written = co_await write(ctx, stream, std::move(out));
  if (answered != TimePoint{}) {
    Duration out_leg = Clock::now() - answered;
    ctx.timings->add(RequestTimings::kOut, out_leg);
    ctx.counters->relay_added_out.observe(out_leg);
  }
  co_return written&& again;
}

}  // namespace

asio::awaitable<void> serve_connection(const HttpSessionContext& ctx, tcp::socket socket,
                                       std::string client,
                                       std::unique_ptr<ConnectionTable::Ticket> ticket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto stream = std::make_shared<TlsStream>(std::move(socket), *ctx.tls);
  if (!co_await handshake(ctx, stream, *ticket)) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    HeaderParser header_parser;
    header_parser.header_limit(kHeaderLimit);
    // The body limit depends on the route, known only once the header is read; Beast checks a
    // declared Content-Length against the limit already while reading the header.
    header_parser.body_limit(boost::none);
    stream->expires_after(ctx.settings.header_timeout);
    auto [rec, rn] = co_await http::async_read_header(*stream, buffer, header_parser, use_nothrow);
    (void)rn;
    if (rec) {
      if (is_parse_error(rec))
        co_await write(ctx, *stream, to_beast(11, text_response(400, "Bad request")));
      break;
    }
    auto& head = header_parser.get();
    BodyPlan plan = plan_body(*ctx.routes, head[http::field::host], head.target(),
                              beast::websocket::is_upgrade(head));
    if (plan.device_upgrade) {
      co_await upgrade_device(ctx, *stream, header_parser, std::move(ticket));
      co_return;
    }
    if (ctx.in_progress != nullptr) ctx.in_progress->fetch_add(1);
    bool again = co_await serve_request(ctx, *stream, buffer, header_parser, plan, client);
    if (ctx.in_progress != nullptr) ctx.in_progress->fetch_sub(1);
    if (!again) break;
  }
  stream->expires_after(std::chrono::seconds(5));
  co_await stream->async_shutdown(use_nothrow);
}

}  // namespace corvane::relay
