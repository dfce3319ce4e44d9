#include "relay/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <iostream>

#include "relay/counters.h"
#include "relay/device_registry.h"
#include "relay/device_session.h"
#include "relay/http_session.h"
#include "relay/mcp_sessions.h"
#include "relay/rate_limit.h"
#include "relay/router.h"
#include "relay/routes.h"
#include "relay/text_util.h"
#include "relay/timing.h"
#include "relay/tls_context.h"
#include "relay/tls_stream.h"

namespace corvane::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::Impl {
  asio::io_context& io;
  ServerOptions options;
  FileDeviceRegistry registry;
  std::unique_ptr<TlsContext> tls;
  tcp::acceptor acceptor;
  LocalRouter router;
  LocalSessionStore sessions;
  RateLimiter register_limit;
  RateLimiter miss_limit;
  RequestTimings timings;
  RelayCounters counters;
  RouteContext routes;
  DeviceSessionContext devices;
  HttpSessionContext http;
  asio::steady_timer housekeeping;
  bool stopped = false;

  Impl(asio::io_context& io_in, ServerOptions opts, RegistrationStore store)
      : io(io_in),
        options(std::move(opts)),
        registry(std::move(store)),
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

  // SNI names the development CA may issue for: registered endpoints.
  bool may_issue(const std::string& name) const {
    std::string label = user_label(name, options.host);
    return !label.empty() && registry.find_by_username(label).has_value();
  }

  void wire() {
    routes.host = options.host;
    routes.display_host = display_host();
    routes.max_mcp_body = options.max_mcp_body;
    routes.registry = &registry;
    routes.router = &router;
    routes.sessions = &sessions;
    routes.register_limit = &register_limit;
    routes.miss_limit = &miss_limit;
    routes.timings = &timings;
    routes.counters = &counters;

    devices.settings = DeviceSessionSettings{options.handshake_timeout, options.ping_interval,
                                             options.ping_timeout, options.max_device_frame};
    devices.links = &router;
    devices.router = &router;
    devices.timings = &timings;

    http.settings = HttpSessionSettings{options.handshake_timeout, options.header_timeout,
                                        options.body_timeout, options.write_timeout};
    http.tls = &tls->context();
    http.routes = &routes;
    http.devices = &devices;
    http.timings = &timings;
    http.counters = &counters;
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

  asio::awaitable<void> accept_loop() {
    asio::steady_timer backoff(io);
    while (!stopped) {
      // Each connection gets its own strand: its session runs one step at a time, and sessions
      // run in parallel on the io threads.
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_nothrow);
      if (ec) {
        if (ec == asio::error::operation_aborted || stopped) break;
        // Out of descriptors and similar: wait instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(100));
        co_await backoff.async_wait(use_nothrow);
        continue;
      }
      boost::system::error_code rec;
      auto remote = socket.remote_endpoint(rec);
      std::string client = rec ? std::string("?") : remote.address().to_string();
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_connection(http, std::move(socket), std::move(client)),
                     [](const std::exception_ptr& e) {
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
};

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
  Impl* raw = impl.get();
  auto tls = TlsContext::create(TlsOptions{raw->options.host, raw->options.cert_file,
                                           raw->options.key_file, raw->options.dev_ca_dir},
                                [raw](const std::string& name) { return raw->may_issue(name); });
  if (!tls) return make_error(tls.error());
  impl->tls = std::move(tls.value());
  if (auto s = impl->listen(); !s) return make_error(s.error());
  impl->wire();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

std::optional<std::filesystem::path> Server::ca_cert_path() const {
  return impl_->tls->ca_cert_path();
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
