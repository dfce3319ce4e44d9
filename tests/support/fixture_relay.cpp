#include "support/fixture_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/json.h"
#include "common/use_nothrow.h"
#include "support/test_certs.h"

namespace corvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using TlsStream = ssl::stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Outgoing {
  enum class Kind { Text, Binary, Ping, Close } kind;
  std::string data;
};

}  // namespace

// One WebSocket session; lives on the relay's thread only.
struct WsSession : std::enable_shared_from_this<WsSession> {
  explicit WsSession(TlsStream stream) : ws(std::move(stream)) {}
  WsStream ws;
  std::deque<Outgoing> queue;
  bool writing = false;
  bool ended = false;
};

struct FixtureRelay::Impl {
  asio::io_context io;
  Options options;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  bool ready = false;

  // Relay-thread state.
  std::shared_ptr<WsSession> current;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<std::string> texts;
  std::vector<Request> handshakes;
  std::vector<Request> registrations;
  std::vector<int> close_codes;
  int refuse_status = 0;
  Stall stall = Stall::None;
  struct RegisterAnswer {
    int status = 0;
    std::string body;
    std::string retry_after;
  };
  std::optional<RegisterAnswer> register_answer;
  bool register_silent = false;

  void record(std::string line) {
    {
      const std::lock_guard lock(mutex);
      events.push_back(line);
    }
    changed.notify_all();
    if (options.on_event) options.on_event(line);
  }

  bool load_certificates() {
    std::filesystem::path dir = options.cert_dir;
    if (dir.empty()) {
      dir = process_cert_dir();
    } else if (!ensure_cert_dir(dir)) {
      return false;
    }
    PemPair ca{read_text(dir / "ca.pem"), read_text(dir / "ca-key.pem")};
    PemPair leaf;
    switch (options.cert) {
      case Cert::Valid:
        leaf = {read_text(dir / "server.pem"), read_text(dir / "server-key.pem")};
        break;
      case Cert::WrongHost:
        leaf = make_server_cert(ca, {{"DNS:wrong.example"}, false});
        break;
      case Cert::UnknownCa:
        leaf = make_server_cert(make_test_ca("Untrusted Test CA"), {});
        break;
      case Cert::Expired:
        leaf = make_server_cert(ca, {{"DNS:localhost", "IP:127.0.0.1"}, true});
        break;
    }
    if (leaf.cert.empty()) return false;
    error_code ec;
    tls.use_certificate_chain(asio::buffer(leaf.cert), ec);
    if (ec) return false;
    tls.use_private_key(asio::buffer(leaf.key), ssl::context::pem, ec);
    return !ec;
  }

  bool start() {
    if (!load_certificates()) return false;
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return false;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return false;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    asio::co_spawn(io, accept_loop(this), asio::detached);
    thread = std::thread([this] { io.run(); });
    return true;
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(self->io, serve(self, std::move(socket)), asio::detached);
    }
  }

  static Request to_record(const http::request<http::string_body>& req) {
    Request out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    for (const auto& field : req) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = req.body();
    return out;
  }

  static asio::awaitable<void> respond(TlsStream& stream, int status, std::string body,
                                       std::string retry_after = {}) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json");
    if (!retry_after.empty()) res.set(http::field::retry_after, retry_after);
    res.set(http::field::connection, "close");
    res.body() = std::move(body);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, use_nothrow);
    (void)ec;
    (void)n;
    error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  Stall current_stall() const {
    const std::lock_guard lock(mutex);
    return stall;
  }

  // Reads and discards until the peer goes away.
  template <typename Stream>
  static asio::awaitable<void> hold(Stream& stream) {
    std::array<char, 4096> sink{};
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
      (void)n;
      if (ec) co_return;
    }
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket socket) {
    // Read once: a test may change it as soon as this connection is reported.
    const Stall stall = self->current_stall();
    if (stall == Stall::TlsHandshake) {
      self->record("HOLDING TLS");
      co_await hold(socket);
      co_return;
    }
    TlsStream stream(beast::tcp_stream(std::move(socket)), self->tls);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow);
    if (hec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(stream, buffer, req, use_nothrow);
    (void)n;
    if (rec) co_return;
    const Request record = to_record(req);

    int refuse = 0;
    std::optional<RegisterAnswer> answer;
    bool silent = false;
    {
      const std::lock_guard lock(self->mutex);
      refuse = self->refuse_status;
      answer = self->register_answer;
      silent = self->register_silent;
    }

    if (websocket::is_upgrade(req)) {
      {
        const std::lock_guard lock(self->mutex);
        self->handshakes.push_back(record);
      }
      if (stall == Stall::Upgrade) {
        self->record("HOLDING UPGRADE");
        co_await hold(stream);
        co_return;
      }
      if (refuse != 0) {
        co_await respond(stream, refuse, "refused");
        co_return;
      }
      co_await serve_ws(self, std::move(stream), std::move(req), std::move(buffer),
                        stall == Stall::Reads);
      co_return;
    }

    if (req.method() == http::verb::post && req.target() == "/auth/register") {
      {
        const std::lock_guard lock(self->mutex);
        self->registrations.push_back(record);
      }
      self->record("REGISTER " + req.body());
      if (refuse != 0) {
        co_await respond(stream, refuse, "refused");
      } else if (silent) {
        // Hold the connection open until the client gives up.
        http::request<http::string_body> more;
        auto [ec, m] = co_await http::async_read(stream, buffer, more, use_nothrow);
        (void)ec;
        (void)m;
      } else if (answer) {
        co_await respond(stream, answer->status, answer->body, answer->retry_after);
      } else {
        co_await respond(stream, 200,
                         "{\"username\":" + quote_json(self->options.username) +
                             ",\"token\":" + quote_json(self->options.token) +
                             ",\"plan\":" + quote_json(self->options.plan) + "}");
      }
      co_return;
    }
    co_await respond(stream, 404, "not found");
  }

  static asio::awaitable<void> serve_ws(Impl* self, TlsStream stream,
                                        http::request<http::string_body> req,
                                        beast::flat_buffer buffer, bool hold_reads) {
    auto session = std::make_shared<WsSession>(std::move(stream));
    std::weak_ptr<WsSession> weak = session;
    session->ws.control_callback([self, weak](websocket::frame_type kind, beast::string_view p) {
      if (kind == websocket::frame_type::pong) {
        self->record("PONG " + std::string(p));
      } else if (kind == websocket::frame_type::close) {
        if (auto s = weak.lock()) {
          const std::lock_guard lock(self->mutex);
          self->close_codes.push_back(static_cast<int>(s->ws.reason().code));
        }
        self->record("CLOSE_RECEIVED");
      }
    });
    (void)buffer;
    if (!self->options.capabilities.empty()) {
      session->ws.set_option(websocket::stream_base::decorator(
          [caps = self->options.capabilities](websocket::response_type& res) {
            res.set("Corvane-Capabilities", caps);
          }));
    }
    auto [aec] = co_await session->ws.async_accept(req, use_nothrow);
    if (aec) co_return;
    if (self->current) drop_session(*self->current);
    self->current = session;
    self->record("CONNECTED " + std::string(req.target()));
    if (hold_reads) {
      // Nothing the client sends is taken off the socket, until the relay goes away.
      asio::steady_timer never(self->io, asio::steady_timer::time_point::max());
      auto [tec] = co_await never.async_wait(use_nothrow);
      (void)tec;
      co_return;
    }

    for (;;) {
      beast::flat_buffer frame;
      auto [ec, n] = co_await session->ws.async_read(frame, use_nothrow);
      (void)n;
      if (ec) break;
      if (session->ws.got_text()) {
        std::string text = beast::buffers_to_string(frame.data());
        {
          const std::lock_guard lock(self->mutex);
          self->texts.push_back(text);
        }
        self->record("RECV " + text);
      }
    }
    session->ended = true;
    if (self->current == session) self->current.reset();
    self->record("DISCONNECTED");
  }

  static asio::awaitable<void> write_unfinished(std::shared_ptr<WsSession> session) {
    // FIN, text; 126: a 16-bit length follows; 256 bytes announced, 16 sent.
    std::string bytes = {'\x81', '\x7E', '\x01', '\x00'};
    bytes += std::string(16, 'x');
    auto [ec, n] =
        co_await asio::async_write(session->ws.next_layer(), asio::buffer(bytes), use_nothrow);
    (void)ec;
    (void)n;
  }

  static void drop_session(WsSession& session) {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(session.ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void enqueue(Outgoing out) {
    asio::post(io, [self = this, out = std::move(out)]() mutable {
      auto session = self->current;
      if (!session || session->ended) return;
      session->queue.push_back(std::move(out));
      if (!session->writing) {
        session->writing = true;
        asio::co_spawn(self->io, write_queue(session), asio::detached);
      }
    });
  }

  static asio::awaitable<void> write_queue(std::shared_ptr<WsSession> session) {
    while (!session->queue.empty()) {
      Outgoing out = std::move(session->queue.front());
      session->queue.pop_front();
      switch (out.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary: {
          session->ws.text(out.kind == Outgoing::Kind::Text);
          auto [ec, n] = co_await session->ws.async_write(asio::buffer(out.data), use_nothrow);
          (void)ec;
          (void)n;
          break;
        }
        case Outgoing::Kind::Ping: {
          auto [ec] = co_await session->ws.async_ping(
              websocket::ping_data(out.data.substr(0, 125).c_str()), use_nothrow);
          (void)ec;
          break;
        }
        case Outgoing::Kind::Close: {
          auto [ec] = co_await session->ws.async_close(websocket::close_code::normal, use_nothrow);
          (void)ec;
          break;
        }
      }
    }
    session->writing = false;
  }
};

FixtureRelay::FixtureRelay() : FixtureRelay(Options{}) {}

FixtureRelay::FixtureRelay(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->ready = impl_->start();
}

FixtureRelay::~FixtureRelay() {
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->current) Impl::drop_session(*impl->current);
    impl->current.reset();
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Pending coroutine frames are destroyed with the io_context, the Impl's first member.
}

bool FixtureRelay::ok() const { return impl_->ready; }
std::uint16_t FixtureRelay::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}
std::string FixtureRelay::host() const { return "localhost:" + std::to_string(port()); }

void FixtureRelay::send_text(std::string text) {
  impl_->enqueue({Outgoing::Kind::Text, std::move(text)});
}
void FixtureRelay::send_binary(std::string data) {
  impl_->enqueue({Outgoing::Kind::Binary, std::move(data)});
}
void FixtureRelay::ping(std::string payload) {
  impl_->enqueue({Outgoing::Kind::Ping, std::move(payload)});
}
void FixtureRelay::close() { impl_->enqueue({Outgoing::Kind::Close, {}}); }
void FixtureRelay::drop() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->current) Impl::drop_session(*impl->current);
  });
}

void FixtureRelay::refuse(int status) {
  const std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
}
void FixtureRelay::accept() { refuse(0); }

void FixtureRelay::stall(Stall what) {
  const std::lock_guard lock(impl_->mutex);
  impl_->stall = what;
}

void FixtureRelay::send_unfinished_frame() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->current && !impl->current->ended)
      asio::co_spawn(impl->io, Impl::write_unfinished(impl->current), asio::detached);
  });
}

void FixtureRelay::set_register_answer(int status, std::string body, std::string retry_after) {
  const std::lock_guard lock(impl_->mutex);
  impl_->register_answer = Impl::RegisterAnswer{status, std::move(body), std::move(retry_after)};
}
void FixtureRelay::set_register_silent(bool silent) {
  const std::lock_guard lock(impl_->mutex);
  impl_->register_silent = silent;
}

std::vector<std::string> FixtureRelay::events() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->events;
}
std::vector<std::string> FixtureRelay::received_texts() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->texts;
}
std::vector<FixtureRelay::Request> FixtureRelay::handshakes() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}
std::vector<FixtureRelay::Request> FixtureRelay::registrations() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->registrations;
}
std::vector<int> FixtureRelay::close_codes() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->close_codes;
}
std::size_t FixtureRelay::count(const std::string& prefix) const {
  const std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& e : impl_->events) n += e.starts_with(prefix) ? 1 : 0;
  return n;
}

bool FixtureRelay::wait_until(const std::function<bool(const std::vector<std::string>&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->events); });
}

bool FixtureRelay::wait_count(const std::string& prefix, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<std::string>& events) {
        std::size_t seen = 0;
        for (const auto& e : events) seen += e.starts_with(prefix) ? 1 : 0;
        return seen >= n;
      },
      timeout);
}

bool FixtureRelay::command(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "send") {
    send_text(rest);
  } else if (verb == "binary") {
    send_binary(rest);
  } else if (verb == "ping") {
    ping(rest);
  } else if (verb == "close") {
    close();
  } else if (verb == "drop") {
    drop();
  } else if (verb == "refuse") {
    try {
      refuse(std::stoi(rest));
    } catch (...) {
      return false;
    }
  } else if (verb == "accept") {
    accept();
  } else if (verb == "stall") {
    if (rest == "tls") {
      stall(Stall::TlsHandshake);
    } else if (rest == "upgrade") {
      stall(Stall::Upgrade);
    } else if (rest == "reads") {
      stall(Stall::Reads);
    } else if (rest == "none") {
      stall(Stall::None);
    } else {
      return false;
    }
  } else if (verb == "unfinished") {
    send_unfinished_frame();
  } else {
    return false;
  }
  return true;
}

}  // namespace corvane::testing
