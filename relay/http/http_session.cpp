#include "relay/http/http_session.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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
// Where a route's answer waits for the connection's coroutine: set on the connection's
// executor, then the wake-up timer is cancelled. The coroutine looks at the slot after every
// wait, so an answer that arrives as the progress timer fires is never lost (a channel's receive
// raced against the timer would be discarded when both complete at once).
struct ReplySlot {
  explicit ReplySlot(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}
  std::optional<HttpResponse> response;
  asio::steady_timer wake;
};

constexpr std::size_t kHeaderLimit = std::size_t{16} * 1024;
constexpr std::uint64_t kMaxDrain = 64u << 20;

// Malformed HTTP (as opposed to a time-out or a closed connection), answered with 400.
bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The header fields every answer carries, and the route's own.
template <class Body>
void set_fields(http::response<Body>& res, const HttpResponse& in) {
  res.set(http::field::server, "corvane-relay");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (!in.content_type.empty()) res.set(http::field::content_type, in.content_type);
  for (const auto& [name, value] : in.headers) res.insert(name, value);
}

Response to_beast(unsigned version, HttpResponse in) {
  Response res{static_cast<http::status>(in.status), version};
  set_fields(res, in);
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

// One part of a body written as it arrives: a chunk, or (HTTP/1.0) the bytes themselves.
asio::awaitable<bool> write_part(const HttpSessionContext& ctx, TlsStream& stream, bool chunked,
                                 std::string_view part) {
  stream.expires_after(ctx.settings.write_timeout);
  boost::system::error_code ec;
  std::size_t n = 0;
  if (chunked) {
    std::tie(ec, n) =
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(part)), use_nothrow);
  } else {
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(part), use_nothrow);
  }
  co_return !ec;
}

// An answer whose body still arrives (in.rest): the header, then each part as it comes, as
// chunks (HTTP/1.0: unframed, the connection's end ends the body). A body that never completes
// (its device went away) ends without the last chunk and the connection closes, so the client
// cannot take a part for the whole. False when the connection ends afterwards.
asio::awaitable<bool> write_arriving(const HttpSessionContext& ctx, TlsStream& stream,
                                     unsigned version, bool keep, HttpResponse in) {
  http::response<http::empty_body> res{static_cast<http::status>(in.status), version};
  set_fields(res, in);
  const bool chunked = version >= 11;
  if (chunked) res.chunked(true);
  res.keep_alive(chunked && keep && !in.close);
  http::response_serializer<http::empty_body> serializer(res);
  stream.expires_after(ctx.settings.write_timeout);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, use_nothrow);
  (void)hn;
  if (hec || (!in.body.empty() && !co_await write_part(ctx, stream, chunked, in.body)))
    co_return false;
  in.body = {};
  for (;;) {
    auto part = co_await in.rest->next();
    if (!part) co_return false;
    if (part->empty()) break;
    if (!co_await write_part(ctx, stream, chunked, *part)) co_return false;
  }
  if (!chunked) co_return false;
  stream.expires_after(ctx.settings.write_timeout);
  auto [lec, ln] = co_await asio::async_write(stream, http::make_chunk_last(), use_nothrow);
  (void)ln;
  co_return !lec && res.keep_alive();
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

// What answering a request came to: a response still to write, or an event stream already
// written to its end (or given up on).
struct Answered {
  HttpResponse response;
  bool streamed = false;
  bool written = true;  // streamed: every part went out
};

// One event of an event stream carrying a JSON text. Line breaks in JSON text lie between its
// tokens, so each line of it becomes a data line of its own and the reader joins them again.
std::string stream_event(std::string_view json) {
  std::string out = "event: message\n";
  out.reserve(json.size() + 32);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = json.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = json.size();
    out += "data: ";
    out.append(json.substr(start, end - start));
    out += '\n';
    if (end == json.size()) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

asio::awaitable<bool> write_stream_head(const HttpSessionContext& ctx, TlsStream& stream,
                                        unsigned version, bool keep, LongAnswer::Stream& offer) {
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::server, "corvane-relay");
  head.set(http::field::cache_control, "no-store");
  head.set("X-Content-Type-Options", "nosniff");
  head.set(http::field::content_type, "text/event-stream");
  for (auto& [name, value] : offer.headers) head.insert(name, value);
  head.keep_alive(keep);
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer{head};
  stream.expires_after(ctx.settings.write_timeout);
  auto [ec, n] = co_await http::async_write_header(stream, serializer, use_nothrow);
  (void)n;
  stream.expires_never();
  co_return !ec;
}

asio::awaitable<bool> write_chunk(const HttpSessionContext& ctx, TlsStream& stream,
                                  const std::string& text, bool last) {
  stream.expires_after(ctx.settings.write_timeout);
  auto [ec, n] =
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(text)), use_nothrow);
  (void)n;
  if (!ec && last) {
    std::tie(ec, n) = co_await asio::async_write(stream, http::make_chunk_last(), use_nothrow);
  }
  stream.expires_never();
  co_return !ec;
}

// The event stream's last event, an answer whose JSON text still arrives (res.rest), written
// part by part as stream_event writes a whole one: each line break starts another data line.
asio::awaitable<bool> write_arriving_event(const HttpSessionContext& ctx, TlsStream& stream,
                                           HttpResponse& res) {
  auto data_lines = [](std::string_view json, std::string out) {
    out.reserve(out.size() + json.size());
    std::size_t start = 0;
    for (;;) {
      std::size_t end = json.find_first_of("\r\n", start);
      if (end == std::string_view::npos) end = json.size();
      out.append(json.substr(start, end - start));
      if (end == json.size()) return out;
      out += "\ndata: ";
      start = end + 1;
    }
  };
  if (!co_await write_chunk(ctx, stream, data_lines(res.body, "event: message\ndata: "), false))
    co_return false;
  res.body = {};
  for (;;) {
    auto part = co_await res.rest->next();
    if (!part) co_return false;
    if (part->empty()) break;
    if (!co_await write_chunk(ctx, stream, data_lines(*part, {}), false)) co_return false;
  }
  co_return co_await write_chunk(ctx, stream, "\n\n", true);
}

// Returns once the registry knows the request's endpoint or has looked for it in the store it
// mirrors (see unknown_endpoint): at once for nearly every request. The route then finds it
// in the registry as for any other endpoint.
asio::awaitable<void> known_endpoint(const HttpSessionContext& ctx, const HttpRequest& request) {
  auto label = unknown_endpoint(*ctx.routes, request);
  if (!label) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Looked = asio::experimental::channel<void(boost::system::error_code)>;
  auto channel = std::make_shared<Looked>(executor, 1);
  look_for_endpoint(*ctx.routes, *label, [channel, executor] {
    asio::post(executor, [channel] { channel->try_send(boost::system::error_code{}); });
  });
  co_await channel->async_receive(use_nothrow);
}

// Runs the route handler and waits for its answer, which may come from another thread. A
// client that closes its connection meanwhile abandons the request (the route may then call it
// off); its answer is then dropped. An answer the route offered to stream (HTTP/1.1 only: the
// stream is chunked) that is late becomes an event stream written here, with the route's
// progress events until the answer.
asio::awaitable<Answered> answer(const HttpSessionContext& ctx, HttpRequest request,
                                 TlsStream& stream, unsigned version, bool keep) {
  auto executor = co_await asio::this_coro::executor;
  co_await known_endpoint(ctx, request);
  auto slot = std::make_shared<ReplySlot>(executor);
  auto abandonment = std::make_shared<Abandonment>();
  request.abandonment = abandonment;
  std::shared_ptr<LongAnswer> long_answer;
  if (version >= 11) {
    long_answer = std::make_shared<LongAnswer>();
    request.long_answer = long_answer;
  }
  handle_request(*ctx.routes, std::move(request), [slot, executor](HttpResponse res) {
    // Posted, never set in place: the caller may be inside the router.
    asio::post(executor, [slot, res = std::move(res)]() mutable {
      slot->response = std::move(res);
      slot->wake.cancel();
    });
  });
  asio::steady_timer timer(executor);
  if (long_answer) {
    timer.expires_after(ctx.settings.stream_after);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  std::optional<LongAnswer::Stream> streaming;
  std::uint64_t events = 0;
  for (;;) {
    std::size_t woken = 0;
    if (!slot->response) {
      auto got = co_await (slot->wake.async_wait(use_nothrow) || client_closed(stream.socket()) ||
                           timer.async_wait(use_nothrow));
      woken = got.index();
    }
    if (slot->response) woken = 0;
    if (woken == 0 && !slot->response) continue;
    if (woken == 1) {
      abandonment->abandon();
      if (streaming) co_return Answered{{}, true, false};
      HttpResponse gone = json_response(503, error_reply_text("null", kDeviceGone));
      gone.close = true;
      co_return Answered{std::move(gone)};
    }
    if (woken == 2) {
      bool written = true;
      if (!streaming) {
        streaming = long_answer->take();
        if (!streaming) {
          timer.expires_at(asio::steady_timer::time_point::max());
          continue;
        }
        written = co_await write_stream_head(ctx, stream, version, keep, *streaming);
      } else if (streaming->progress) {
        written =
            co_await write_chunk(ctx, stream, stream_event(streaming->progress(++events)), false);
      }
      if (!written) {
        abandonment->abandon();
        co_return Answered{{}, true, false};
      }
      timer.expires_after(ctx.settings.progress_every);
      continue;
    }
    HttpResponse res = std::move(*slot->response);
    if (!streaming) co_return Answered{std::move(res)};
    const bool written = res.rest ? co_await write_arriving_event(ctx, stream, res)
                                  : co_await write_chunk(ctx, stream, stream_event(res.body), true);
    Answered out{{}, true, written};
    // An answer written as it arrived: its out leg would hold the device's own sending time.
    if (!res.rest) out.response.device_answered = res.device_answered;
    out.response.close = res.close;
    co_return out;
  }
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

// What the routes read of a request whose body has arrived: its header fields, the TLS server
// name, the body (moved out of req) and who sent it.
HttpRequest request_of(http::request<http::string_body>& req, TlsStream& stream,
                       const std::string& client) {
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
  return request;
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

  Answered got = co_await answer(ctx, request_of(req, stream, client), stream, version, keep);
  // A draining relay lets no connection wait for another request.
  if (ctx.draining != nullptr && ctx.draining->load()) keep = false;
  TimePoint answered = got.response.device_answered;
  bool again = false;
  bool written = got.written;
  if (got.streamed) {
    again = keep && !got.response.close;
  } else if (got.response.rest) {
    // Its out leg would hold the device's own sending time: not counted.
    answered = TimePoint{};
    written = again = co_await write_arriving(ctx, stream, version, keep, std::move(got.response));
  } else {
    Response out = to_beast(version, std::move(got.response));
    out.keep_alive(keep && out.keep_alive());
    again = out.keep_alive();
    written = co_await write(ctx, stream, std::move(out));
  }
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
