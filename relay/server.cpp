#include "relay/server.h"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <deque>
#include <iostream>

#include "common/json.h"
#include "relay/dev_ca.h"
#include "relay/mcp_messages.h"
#include "relay/mcp_sessions.h"
#include "relay/rate_limit.h"
#include "relay/router.h"
#include "relay/store.h"
#include "relay/text_util.h"
#include "relay/timing.h"

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Response = http::response<http::string_body>;
using HeaderParser = http::request_parser<http::empty_body>;
using Request = http::request<http::string_body>;
using ReplyChannel = asio::experimental::channel<void(boost::system::error_code, Json)>;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kSmallBody = std::size_t{64} * 1024;
constexpr std::size_t kRegisterBody = std::size_t{4} * 1024;
constexpr std::size_t kMaxDrain = 64u << 20;
constexpr std::string_view kAccountCookie = "corvane_account";

// Malformed HTTP (as opposed to a time-out or a closed connection), answered with 400.
bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string csp() {
  return "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'";
}

Response make_response(unsigned version, http::status status, std::string_view type,
                       std::string body) {
  Response res{status, version};
  res.set(http::field::server, "corvane-relay");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  if (!type.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response text_response(unsigned version, http::status status, std::string_view text) {
  return make_response(version, status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

Response json_response(unsigned version, http::status status, std::string body) {
  return make_response(version, status, "application/json", std::move(body));
}

std::string html_page(std::string_view title, std::string_view body_html) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>";
  out += html_escape(title);
  out +=
      "</title><style>body{font-family:sans-serif;max-width:40em;margin:2em auto;padding:0 1em;"
      "line-height:1.5}code{background:#eee;padding:0 .2em;word-break:break-all}</style>"
      "</head><body>";
  out += body_html;
  out += "</body></html>\n";
  return out;
}

Response html_response(unsigned version, http::status status, std::string page) {
  Response res = make_response(version, status, "text/html; charset=utf-8", std::move(page));
  res.set("Content-Security-Policy", csp());
  res.set("Referrer-Policy", "no-referrer");
  return res;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Server::Impl {
  asio::io_context& io;
  ServerOptions options;
  RegistrationStore store;
  std::unique_ptr<DevCa> dev_ca;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor;
  LocalRouter router;
  McpSessionTable sessions;
  RateLimiter register_limit;
  RateLimiter miss_limit;
  asio::steady_timer housekeeping;
  bool stopped = false;
  std::uint64_t init_scope_counter = 0;
  RequestTimings timings;
  // When the device frame being handled was read; the zero time point outside that handling.
  TimePoint frame_read_at{};

  Impl(asio::io_context& io_in, ServerOptions opts, RegistrationStore st)
      : io(io_in),
        options(std::move(opts)),
        store(std::move(st)),
        acceptor(io_in),
        router(LocalRouter::Options{options.request_timeout, options.max_queued_per_device,
                                    options.max_mcp_body}),
        sessions(options.session_idle),
        register_limit(options.register_burst, options.register_per_minute),
        miss_limit(options.miss_burst, options.miss_per_minute),
        housekeeping(io_in) {
    if (options.timing_report) timings.enable();
  }

  std::string display_host() const {
    std::uint16_t port = options.public_port.value_or(
        acceptor.is_open() ? acceptor.local_endpoint().port() : options.listen_port);
    return port == 443 ? options.host : options.host + ":" + std::to_string(port);
  }
  std::string endpoint_for(const std::string& username) const {
    return "https://" + username + "." + display_host() + "/mcp";
  }

  // The user name when host is <label>.<relay host>; empty otherwise.
  std::string user_label(const std::string& host) const {
    std::string suffix = "." + options.host;
    if (host.size() <= suffix.size() ||
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return {};
    }
    return host.substr(0, host.size() - suffix.size());
  }

  // SNI names the development CA may issue for: the relay's host and registered endpoints.
  bool may_issue(const std::string& name) const {
    if (name == options.host) return true;
    std::string label = user_label(name);
    return is_dns_label(label) && store.find_by_username(label) != nullptr;
  }

  static int cert_callback(SSL* ssl_handle, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const char* sni = SSL_get_servername(ssl_handle, TLSEXT_NAMETYPE_host_name);
    if (sni == nullptr || !self->dev_ca) return 1;
    std::string name = normalize_host(sni);
    if (name == self->options.host || !self->may_issue(name)) return 1;  // the default leaf
    auto leaf = self->dev_ca->leaf_for(name);
    if (!leaf) return 1;
    SSL_use_cert_and_key(ssl_handle, leaf.value()->cert.get(), leaf.value()->key.get(), nullptr, 1);
    return 1;
  }

  Status setup_tls() {
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    boost::system::error_code ec;
    if (options.cert_file) {
      tls.use_certificate_chain_file(options.cert_file->string(), ec);
      if (ec)
        return make_error("cannot load the certificate " + options.cert_file->string() + ": " +
                          ec.message());
      tls.use_private_key_file(options.key_file->string(), ssl::context::pem, ec);
      if (ec)
        return make_error("cannot load the key " + options.key_file->string() + ": " +
                          ec.message());
      return Ok{};
    }
    auto ca = DevCa::open(*options.dev_ca_dir);
    if (!ca) return make_error(ca.error());
    dev_ca = std::move(ca.value());
    auto leaf = dev_ca->leaf_for(options.host);
    if (!leaf) return make_error(leaf.error());
    if (SSL_CTX_use_certificate(tls.native_handle(), leaf.value()->cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls.native_handle(), leaf.value()->key.get()) != 1) {
      return make_error("cannot use the development certificate");
    }
    SSL_CTX_set_cert_cb(tls.native_handle(), &Impl::cert_callback, this);
    return Ok{};
  }

  Status listen() {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.listen_address, ec);
    if (ec) return make_error("bad listen address " + options.listen_address);
    tcp::endpoint ep(address, options.listen_port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return make_error("cannot listen on " + options.listen_address + ":" +
                        std::to_string(options.listen_port) + ": " + ec.message());
    return Ok{};
  }

  // ------------------------------------------------------------------------------------------

  asio::awaitable<void> accept_loop() {
    asio::steady_timer backoff(io);
    while (!stopped) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || stopped) break;
        // Out of descriptors and similar: wait instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(use_nothrow);
        continue;
      }
      asio::co_spawn(io, serve(std::move(socket)), [](const std::exception_ptr& e) {
        if (e) std::cerr << "corvane-relay: internal error in a connection\n";
      });
    }
  }

  asio::awaitable<void> housekeeping_loop() {
    Duration step = std::clamp<Duration>(options.request_timeout / 4, std::chrono::milliseconds(20),
                                         std::chrono::seconds(1));
    TimePoint last_sweep = Clock::now();
    while (!stopped) {
      housekeeping.expires_after(step);
      auto [ec] = co_await housekeeping.async_wait(use_nothrow);
      if (ec || stopped) break;
      TimePoint now = Clock::now();
      router.expire(now);
      if (now - last_sweep >= std::chrono::seconds(10)) {
        sessions.sweep(now);
        last_sweep = now;
      }
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto remote = socket.remote_endpoint(ec);
    std::string client = ec ? std::string("?") : remote.address().to_string();
    auto stream = std::make_unique<TlsStream>(beast::tcp_stream(std::move(socket)), tls);
    beast::get_lowest_layer(*stream).expires_after(options.handshake_timeout);
    {
      auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, use_nothrow);
      if (hec) co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      HeaderParser header_parser;
      header_parser.header_limit(16 * 1024);
      // The body limit depends on the route, known only once the header is read; Beast checks a
      // declared Content-Length against the limit already while reading the header.
      header_parser.body_limit(boost::none);
      beast::get_lowest_layer(*stream).expires_after(options.header_timeout);
      auto [rec, rn] =
          co_await http::async_read_header(*stream, buffer, header_parser, use_nothrow);
      (void)rn;
      if (rec) {
        if (is_parse_error(rec)) {
          co_await write(*stream, text_response(11, http::status::bad_request, "Bad request"));
        }
        break;
      }
      auto& head = header_parser.get();
      std::string host = normalize_host(head[http::field::host]);
      std::string path(target_path(head.target()));

      if (host == options.host && path == "/ws" && websocket::is_upgrade(head)) {
        co_await device_session(std::move(stream), header_parser.release());
        co_return;
      }

      std::size_t limit = kSmallBody;
      bool mcp = host != options.host && path == "/mcp";
      if (mcp) limit = options.max_mcp_body;
      if (host == options.host && path == "/auth/register") limit = kRegisterBody;

      auto length = header_parser.content_length();
      if (length && *length > limit) {
        co_await drain(*stream, buffer, *length);
        Response res = text_response(head.version(), http::status::payload_too_large,
                                     "Request body too large");
        res.keep_alive(false);
        co_await write(*stream, std::move(res));
        break;
      }

      http::request_parser<http::string_body> parser(std::move(header_parser));
      parser.body_limit(limit);
      beast::get_lowest_layer(*stream).expires_after(options.body_timeout);
      auto [bec, bn] = co_await http::async_read(*stream, buffer, parser, use_nothrow);
      (void)bn;
      if (bec == http::error::body_limit) {
        Response res = text_response(11, http::status::payload_too_large, "Request body too large");
        res.keep_alive(false);
        co_await write(*stream, std::move(res));
        break;
      }
      if (bec) {
        if (is_parse_error(bec)) {
          co_await write(*stream, text_response(11, http::status::bad_request, "Bad request"));
        }
        break;
      }
      Request req = parser.release();
      bool keep = req.keep_alive();
      beast::get_lowest_layer(*stream).expires_never();
      RequestMarks marks{Clock::now(), {}};
      Response res = co_await handle(req, host, path, client, marks);
      res.keep_alive(keep && res.keep_alive());
      bool again = res.keep_alive();
      const bool written = co_await write(*stream, std::move(res));
      if (marks.answered != TimePoint{})
        timings.add(RequestTimings::kOut, Clock::now() - marks.answered);
      if (!written || !again) break;
    }
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(5));
    co_await stream->async_shutdown(use_nothrow);
  }

  // Reads and drops a declared body, so that the client sees the answer instead of a reset
  // connection; gives up on bodies beyond kMaxDrain.
  asio::awaitable<void> drain(TlsStream& stream, beast::flat_buffer& buffer, std::uint64_t length) {
    if (length > kMaxDrain) co_return;
    std::uint64_t left = length > buffer.size() ? length - buffer.size() : 0;
    buffer.consume(buffer.size());
    std::array<char, std::size_t{64} * 1024> scratch{};
    beast::get_lowest_layer(stream).expires_after(options.body_timeout);
    while (left > 0) {
      auto [ec, n] = co_await stream.async_read_some(
          asio::buffer(scratch.data(),
                       static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()))),
          use_nothrow);
      if (ec) co_return;
      left -= n;
    }
  }

  asio::awaitable<bool> write(TlsStream& stream, Response res) {
    beast::get_lowest_layer(stream).expires_after(options.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
    (void)n;
    co_return !ec;
  }

  // ------------------------------------------------------------------------------------------

  // Time points of one request for the timing report.
  struct RequestMarks {
    TimePoint received;  // body read
    TimePoint answered;  // the device's answer frame read; zero when no device answered
  };

  asio::awaitable<Response> handle(Request& req, const std::string& host, const std::string& path,
                                   const std::string& client, RequestMarks& marks) {
    unsigned v = req.version();
    if (host.empty()) co_return text_response(v, http::status::bad_request, "Missing Host header");
    if (host == options.host) co_return handle_site(req, path, client);

    std::string label = user_label(host);
    if (label.empty() || label.find('.') != std::string::npos) {
      co_return text_response(v, http::status::not_found, "Unknown host");
    }
    TimePoint now = Clock::now();
    // A client that keeps probing unknown names is slowed down for every name, known or not, so
    // that the difference between 404 and 429 tells it nothing.
    if (miss_limit.exhausted(client, now)) {
      Response res = text_response(v, http::status::too_many_requests, "Too many requests");
      res.set(http::field::retry_after, "60");
      co_return res;
    }
    if (!is_dns_label(label) || store.find_by_username(label) == nullptr) {
      miss_limit.take(client, now);
      co_return text_response(v, http::status::not_found, "Unknown endpoint");
    }
    if (is_oauth_discovery_path(path))
      co_return text_response(v, http::status::not_found, "Not found");
    if (path != "/mcp") co_return text_response(v, http::status::not_found, "Not found");
    if (req.method() == http::verb::post) co_return co_await mcp_post(req, label, marks);
    if (req.method() == http::verb::delete_) co_return mcp_delete(req, label);
    Response res = text_response(v, http::status::method_not_allowed, "Method not allowed");
    res.set(http::field::allow, "POST, DELETE");
    co_return res;
  }

  Response handle_site(Request& req, const std::string& path, const std::string& client) {
    unsigned v = req.version();
    auto method = req.method();
    if (path == "/") {
      if (method != http::verb::get && method != http::verb::head) return not_allowed(v, "GET");
      return help_page(v);
    }
    if (path == "/auth/register") {
      if (method != http::verb::post) return not_allowed(v, "POST");
      return register_device(req, client);
    }
    if (path == "/account") {
      if (method != http::verb::get) return not_allowed(v, "GET");
      return account(req);
    }
    if (path == "/ws") {
      Response res = text_response(v, http::status::upgrade_required, "WebSocket upgrade required");
      res.set(http::field::upgrade, "websocket");
      return res;
    }
    return text_response(v, http::status::not_found, "Not found");
  }

  static Response not_allowed(unsigned v, std::string_view allow) {
    Response res = text_response(v, http::status::method_not_allowed, "Method not allowed");
    res.set(http::field::allow, allow);
    return res;
  }

  Response register_device(Request& req, const std::string& client) {
    unsigned v = req.version();
    if (!register_limit.take(client, Clock::now())) {
      Response res = json_response(v, http::status::too_many_requests,
                                   "{\"error\":\"too many registrations from this address\"}");
      res.set(http::field::retry_after, "60");
      return res;
    }
    auto body = parse_json_strict(req.body());
    bool valid = body && body->is_object() && body->size() == 1 && body->contains("deviceId") &&
                 (*body)["deviceId"].is_string();
    std::string device_id = valid ? (*body)["deviceId"].get<std::string>() : std::string();
    if (!valid || device_id.empty() || device_id.size() > 128) {
      return json_response(v, http::status::bad_request,
                           "{\"error\":\"expected {\\\"deviceId\\\": string}\"}");
    }
    auto made = store.register_device(device_id);
    if (!made) {
      std::cerr << "corvane-relay: cannot store a registration: " << made.error() << "\n";
      return json_response(v, http::status::internal_server_error,
                           "{\"error\":\"the registration could not be stored\"}");
    }
    Json answer{{"username", made->username}, {"token", made->token}, {"plan", made->plan}};
    return json_response(v, http::status::ok, dump_compact(answer));
  }

  Response help_page(unsigned v) const {
    std::string h = html_escape(display_host());
    std::string body =
        "<h1>Corvane relay</h1>"
        "<p>This relay connects AI assistants to computers running the Corvane desktop agent. "
        "The agent registers itself here and keeps one connection open; your AI client talks to "
        "your computer through your personal endpoint:</p>"
        "<p><code>https://&lt;your user name&gt;." +
        h +
        "/mcp</code></p>"
        "<p>The agent's window shows the exact address. Treat it like a password: anyone who "
        "knows it can reach the tools you have allowed.</p>"
        "<p>MCP clients connect with the Streamable HTTP transport; no sign-in is needed.</p>";
    return html_response(v, http::status::ok, html_page("Corvane relay", body));
  }

  Response account(Request& req) {
    unsigned v = req.version();
    auto token = query_param(req.target(), "token");
    if (token) {
      // The token leaves the address bar (history, Referer) at once; a short-lived cookie
      // scoped to this page carries it to the next request.
      Response res =
          html_response(v, http::status::see_other,
                        html_page("Corvane account", "<p><a href=\"/account\">Continue</a></p>"));
      res.set(http::field::location, "/account");
      if (is_token_text(*token)) {
        res.set(http::field::set_cookie, std::string(kAccountCookie) + "=" + *token +
                                             "; Max-Age=600; Path=/account; Secure; HttpOnly; "
                                             "SameSite=Strict");
      }
      return res;
    }
    auto cookie = cookie_value(req[http::field::cookie], kAccountCookie);
    const Registration* r =
        cookie && is_token_text(*cookie) ? store.find_by_token(*cookie) : nullptr;
    if (r == nullptr) {
      return html_response(v, http::status::ok,
                           html_page("Corvane account",
                                     "<h1>Corvane account</h1><p>This link is not valid or has "
                                     "expired. Open the account page again from the Corvane "
                                     "window.</p>"));
    }
    std::string body = "<h1>Corvane account</h1><dl><dt>User name</dt><dd><code>" +
                       html_escape(r->username) + "</code></dd><dt>Plan</dt><dd>" +
                       html_escape(r->plan) + "</dd><dt>MCP endpoint</dt><dd><code>" +
                       html_escape(endpoint_for(r->username)) + "</code></dd></dl>";
    return html_response(v, http::status::ok, html_page("Corvane account", body));
  }

  // ------------------------------------------------------------------------------------------

  asio::awaitable<Response> mcp_post(Request& req, const std::string& username,
                                     RequestMarks& marks) {
    unsigned v = req.version();
    auto classified = classify_client_body(req.body());
    if (auto* refusal = std::get_if<BodyRefusal>(&classified)) {
      co_return json_response(v, http::status::bad_request,
                              error_response_text(Json(), refusal->code, refusal->message));
    }
    ClientMessage message = std::move(std::get<ClientMessage>(classified));
    Json id = message.kind == ClientMessageKind::notification ? Json() : message.value["id"];
    std::string method =
        message.value.contains("method") ? message.value["method"].get<std::string>() : "";
    bool initialize = message.kind == ClientMessageKind::request && method == "initialize";
    TimePoint now = Clock::now();

    std::string scope;
    std::string session_id(req["Mcp-Session-Id"]);
    if (!initialize) {
      if (session_id.empty()) {
        co_return json_response(
            v, http::status::bad_request,
            error_response_text(id, -32000, "Bad Request: Mcp-Session-Id header is required"));
      }
      if (!sessions.touch(session_id, username, now)) {
        co_return json_response(v, http::status::not_found,
                                error_response_text(id, -32001, "Session not found"));
      }
      scope = session_id;
    } else {
      scope = "init:" + std::to_string(++init_scope_counter);
    }

    if (message.kind != ClientMessageKind::request) {
      router.forward(username, scope, std::move(message.value));
      Response res = make_response(v, http::status::accepted, "", "");
      co_return res;
    }
    if (method == "ping") {
      Response res = json_response(v, http::status::ok, result_response_text(id, Json::object()));
      res.set("Mcp-Session-Id", session_id);
      co_return res;
    }

    bool screenshot = is_screenshot_call(message.value);
    auto channel = std::make_shared<ReplyChannel>(io, 1);
    auto answered = std::make_shared<TimePoint>();
    router.submit(username, scope, std::move(message.value), now,
                  [this, channel, answered](Json response) {
                    *answered = frame_read_at;
                    // Posted, never run inside the router: the router may be in the middle of a
                    // change.
                    asio::post(io, [channel, r = std::move(response)]() mutable {
                      channel->try_send(boost::system::error_code{}, std::move(r));
                    });
                  });
    timings.add(RequestTimings::kIn, Clock::now() - marks.received);
    auto [ec, response] = co_await channel->async_receive(use_nothrow);
    marks.answered = *answered;
    if (ec)
      response =
          parse_json_strict(error_response_text(id, kDeviceGoneCode, kDeviceGoneText)).value();
    if (screenshot) {
      if (auto rewritten = rewrite_screenshot_response(response)) response = std::move(*rewritten);
    }
    Response res = json_response(v, http::status::ok, dump_compact(response));
    if (initialize && response.contains("result")) {
      auto created = sessions.create(username, Clock::now());
      if (!created) {
        co_return json_response(v, http::status::internal_server_error,
                                error_response_text(id, -32603, "cannot create a session"));
      }
      res.set("Mcp-Session-Id", *created);
    } else if (!initialize) {
      res.set("Mcp-Session-Id", session_id);
    }
    co_return res;
  }

  Response mcp_delete(Request& req, const std::string& username) {
    unsigned v = req.version();
    std::string session_id(req["Mcp-Session-Id"]);
    if (session_id.empty())
      return text_response(v, http::status::bad_request, "Mcp-Session-Id header is required");
    if (!sessions.remove(session_id, username, Clock::now())) {
      return text_response(v, http::status::not_found, "Session not found");
    }
    return make_response(v, http::status::ok, "", "");
  }

  // ------------------------------------------------------------------------------------------

  class DeviceSession final : public DeviceLink,
                              public std::enable_shared_from_this<DeviceSession> {
   public:
    DeviceSession(Impl& server, std::string username, TlsStream stream)
        : server_(server),
          username_(std::move(username)),
          ws_(std::move(stream)),
          wake_(server.io),
          ping_timer_(server.io),
          last_seen_(Clock::now()) {}

    void send_text(std::string frame) override {
      out_.push_back(Out{false, std::move(frame), Clock::now()});
      wake_.cancel();
    }
    void close() override {
      closing_ = true;
      wake_.cancel();
      ping_timer_.cancel();
    }

    asio::awaitable<void> run(http::request<http::empty_body> upgrade) {
      auto self = shared_from_this();
      beast::get_lowest_layer(ws_).expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = server_.options.handshake_timeout;
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      ws_.set_option(t);
      ws_.read_message_max(server_.options.max_device_frame);
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "corvane-relay"); }));
      auto [ec] = co_await ws_.async_accept(upgrade, use_nothrow);
      if (ec) co_return;
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) last_seen_ = Clock::now();
        // A device that sent Close answers nothing more; the read completes only after the
        // close handshake and the TLS teardown, and a request routed to the device meanwhile
        // would be lost. From here on the device is offline.
        if (kind == websocket::frame_type::close) server_.router.detach(username_, this);
      });
      server_.router.attach(username_, self);
      asio::co_spawn(server_.io, writer(), asio::detached);
      asio::co_spawn(server_.io, pinger(), asio::detached);
      co_await reader();
    }

   private:
    struct Out {
      bool ping;
      std::string payload;
      TimePoint queued;
    };

    asio::awaitable<void> reader() {
      auto self = shared_from_this();
      for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_.async_read(buffer, use_nothrow);
        (void)n;
        if (ec) break;
        last_seen_ = Clock::now();
        if (ws_.got_text()) {
          server_.frame_read_at = last_seen_;
          server_.router.on_device_frame(username_, this, beast::buffers_to_string(buffer.data()));
          server_.frame_read_at = TimePoint{};
        }
      }
      finished_ = true;
      closing_ = true;
      wake_.cancel();
      ping_timer_.cancel();
      server_.router.detach(username_, this);
    }

    asio::awaitable<void> writer() {
      auto self = shared_from_this();
      while (!finished_) {
        if (out_.empty()) {
          if (closing_) break;
          wake_.expires_at(asio::steady_timer::time_point::max());
          co_await wake_.async_wait(use_nothrow);
          continue;
        }
        Out item = std::move(out_.front());
        out_.pop_front();
        boost::system::error_code ec;
        if (item.ping) {
          std::tie(ec) = co_await ws_.async_ping({}, use_nothrow);
        } else {
          ws_.text(true);
          std::size_t n = 0;
          std::tie(ec, n) = co_await ws_.async_write(asio::buffer(item.payload), use_nothrow);
          server_.timings.add(RequestTimings::kWrite, Clock::now() - item.queued);
        }
        if (ec) {
          drop();
          co_return;
        }
      }
      if (!finished_) {
        auto [ec] = co_await ws_.async_close(websocket::close_code::going_away, use_nothrow);
        (void)ec;
      }
    }

    asio::awaitable<void> pinger() {
      auto self = shared_from_this();
      while (!closing_) {
        ping_timer_.expires_after(server_.options.ping_interval);
        auto [ec] = co_await ping_timer_.async_wait(use_nothrow);
        if (closing_) break;
        (void)ec;
        // A device runs one tool at a time and reads nothing meanwhile, so silence while a
        // request is out is expected; silence while idle means the link is dead.
        if (!server_.router.busy(username_, this) &&
            Clock::now() - last_seen_ >= server_.options.ping_timeout) {
          drop();
          break;
        }
        out_.push_back(Out{true, {}, Clock::now()});
        wake_.cancel();
      }
    }

    // Ends a dead session at once, without a close handshake that it cannot answer.
    void drop() {
      closing_ = true;
      server_.router.detach(username_, this);
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
      wake_.cancel();
      ping_timer_.cancel();
    }

    Impl& server_;
    std::string username_;
    websocket::stream<TlsStream> ws_;
    asio::steady_timer wake_;
    asio::steady_timer ping_timer_;
    std::deque<Out> out_;
    TimePoint last_seen_;
    bool closing_ = false;
    bool finished_ = false;
  };

  asio::awaitable<void> device_session(std::unique_ptr<TlsStream> stream,
                                       http::request<http::empty_body> upgrade) {
    auto token = query_param(upgrade.target(), "token");
    const Registration* r = token && is_token_text(*token) ? store.find_by_token(*token) : nullptr;
    if (r == nullptr) {
      Response res =
          text_response(upgrade.version(), http::status::unauthorized, "Unknown device token");
      res.keep_alive(false);
      co_await write(*stream, std::move(res));
      beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(5));
      co_await stream->async_shutdown(use_nothrow);
      co_return;
    }
    auto session = std::make_shared<DeviceSession>(*this, r->username, std::move(*stream));
    co_await session->run(std::move(upgrade));
  }
};

// ---------------------------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::create(asio::io_context& io, ServerOptions options) {
  if (options.cert_file.has_value() != options.key_file.has_value()) {
    return make_error("--cert and --key go together");
  }
  if (!options.cert_file && !options.dev_ca_dir)
    return make_error("give --cert and --key, or --dev-ca DIR");
  if (options.cert_file && options.dev_ca_dir)
    return make_error("--dev-ca cannot be combined with --cert");
  options.host = normalize_host(options.host);
  if (options.host.empty()) return make_error("bad --host");
  if (options.dev_ca_dir && options.host != "localhost" &&
      !(options.host.size() > 10 && options.host.ends_with(".localhost"))) {
    return make_error("--dev-ca only issues certificates under localhost; use --host localhost");
  }
  auto store = RegistrationStore::open(options.data);
  if (!store) return make_error(store.error());
  auto impl = std::make_unique<Impl>(io, std::move(options), std::move(store.value()));
  if (auto s = impl->setup_tls(); !s) return make_error(s.error());
  if (auto s = impl->listen(); !s) return make_error(s.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::optional<std::filesystem::path> Server::ca_cert_path() const {
  if (!impl_->dev_ca) return std::nullopt;
  return impl_->dev_ca->cert_path();
}

void Server::start() {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  asio::co_spawn(impl_->io, impl_->housekeeping_loop(), asio::detached);
}

void Server::stop() {
  if (impl_->options.timing_report) impl_->timings.write_report(*impl_->options.timing_report);
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  impl_->housekeeping.cancel();
}

}  // namespace corvane::relay
