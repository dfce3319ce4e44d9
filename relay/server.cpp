// Creating a relay, wiring its parts, starting and stopping it. The parts and the other jobs
// of the server are in server_impl.h and the server_*.cpp files beside this one.

#include "relay/server.h"

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/use_nothrow.h"
#include "relay/auth/client_requests.h"
#include "relay/devices/device_session.h"
#include "relay/http/connection_table.h"
#include "relay/http/tls_context.h"
#include "relay/ops/log.h"
#include "relay/ops/metrics_listener.h"
#include "relay/server_impl.h"
#include "relay/text_util.h"

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

// Descriptors kept for what is not a client connection: files, the database, logs.
constexpr std::size_t kReservedDescriptors = 128;

// Dynamic client registrations per address, and questions to an owner per endpoint ("a few
// an hour").
constexpr double kClientRegisterBurst = 20;
constexpr double kClientRegisterPerMinute = 1;
constexpr double kAuthorizeBurst = 5;
constexpr double kAuthorizePerMinute = 5.0 / 60;
// Login codes a device may ask for: each is one click on "Account & billing".
constexpr double kLoginCodeBurst = 10;
constexpr double kLoginCodesPerMinute = 10;

// Raises the soft limit on open files to the hard limit; returns the limit now in force.
std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

Server::Impl::Impl(asio::io_context& io_in, ServerOptions opts)
    : io(io_in),
      options(std::move(opts)),
      control(asio::make_strand(io_in)),
      acceptor(control),
      register_limit(options.register_burst, options.register_per_minute),
      register_global(options.register_global_per_minute, options.register_global_per_minute, 1),
      miss_limit(options.miss_burst, options.miss_per_minute),
      client_register_limit(kClientRegisterBurst, kClientRegisterPerMinute),
      authorize_limit(kAuthorizeBurst, kAuthorizePerMinute),
      login_code_limit(kLoginCodeBurst, kLoginCodesPerMinute),
      connections(std::make_shared<ConnectionTable>(
          ConnectionTable::Options{options.max_connections, options.max_connections_per_address})),
      housekeeping(control) {
  if (options.timing_report) timings.enable();
}

Server::Impl::~Impl() {
  if (registry) registry->stop_notifications();
}

LocalRouter::Options Server::Impl::router_options() const {
  return LocalRouter::Options{options.request_timeout, options.max_queued_per_device,
                              options.max_mcp_body};
}

std::string Server::Impl::display_host() const {
  std::uint16_t port =
      options.public_port.value_or(bound_port != 0 ? bound_port : options.listen_port);
  return port == 443 ? options.host : options.host + ":" + std::to_string(port);
}

bool Server::Impl::may_issue(const std::string& name) const {
  std::string label = user_label(name, options.host);
  return !label.empty() && registry->find_by_username(label).has_value();
}

void Server::Impl::wire() {
  routes.host = options.host;
  routes.display_host = display_host();
  routes.max_mcp_body = options.max_mcp_body;
  routes.allowed_origins = options.allowed_origins;
  routes.registry = registry.get();
  routes.router = router.get();
  routes.tasks = &tasks;
  routes.offers_tasks = !options.nats;
  routes.sessions = sessions.get();
  routes.session_ids = session_ids.get();
  routes.revocations = revocations.get();
  routes.register_limit = &register_limit;
  routes.register_global = &register_global;
  routes.miss_limit = &miss_limit;
  routes.timings = &timings;
  routes.counters = &counters;
  routes.cut_off = link ? &link->cut_off() : &kNeverCutOff;
  // Only a cluster has another node for a device that leaves a stopping one.
  if (moving) {
    routes.moving = [m = moving.get()](const std::string& username) { return m->moving(username); };
    routes.run_later = [io = &io](Duration delay, std::function<void()> task) {
      auto timer = std::make_shared<asio::steady_timer>(*io, delay);
      timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
        if (!ec) task();
      });
    };
  }
  if (grants) {
    signin.grants = grants.get();
    signin.pending = &pending;
    signin.approver = &approver;
    HttpsClientDocuments::Options document_options;
    document_options.allow_private_addresses = options.allow_private_client_documents;
    documents = std::make_unique<HttpsClientDocuments>(io, std::move(document_options));
    signin.documents = documents.get();
    signin.register_limit = &client_register_limit;
    signin.authorize_limit = &authorize_limit;
    signin.required = options.require_sign_in;
    // The window learns at once that a client was allowed, and lists it (a device on another
    // node learns it when its window is next shown).
    signin.grants_changed = [this](const std::string& username) {
      auto link = relay_requests.link(username);
      if (link && link->capabilities().has(kCapClients))
        link->send_text(clients_changed_notification());
    };
    routes.signin = &signin;
    // The owner sees and removes the allowed clients only where clients must sign in.
    if (options.require_sign_in) {
      devices.device_requests = [this](const std::string& username, std::string_view frame) {
        return answer_client_request(*grants, username, frame);
      };
    }
  }

  devices.settings = DeviceSessionSettings{
      .handshake_timeout = options.handshake_timeout,
      .ping_interval = options.ping_interval,
      .ping_timeout = options.ping_timeout,
      .max_frame = options.max_device_frame,
      .offer = relay_offer(bool(devices.device_requests), sessions->issues_login_codes())};
  devices.links = router.get();
  devices.router = router.get();
  devices.timings = &timings;
  devices.relay_requests = &relay_requests;
  devices.login_codes.sessions = sessions.get();
  devices.login_codes.code_limit = &login_code_limit;

  http.settings = HttpSessionSettings{options.handshake_timeout, options.header_timeout,
                                      options.body_timeout,      options.write_timeout,
                                      options.stream_after,      options.progress_every};
  http.tls = &tls->context();
  http.routes = &routes;
  http.draining = &draining;
  http.in_progress = &http_in_progress;
  http.devices = &devices;
  http.timings = &timings;
  http.counters = &counters;
}

Server::NatsRenewal::NatsRenewal() = default;
Server::NatsRenewal::~NatsRenewal() = default;
Server::NatsRenewal::NatsRenewal(NatsRenewal&&) noexcept = default;
Server::NatsRenewal& Server::NatsRenewal::operator=(NatsRenewal&&) noexcept = default;

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

unsigned Server::threads() const {
  if (impl_->options.threads != 0) return impl_->options.threads;
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<std::unique_ptr<Server>> Server::create(asio::io_context& io, ServerOptions options,
                                               NatsRenewal renewal) {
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
  // Every connection is a descriptor: the soft limit (often 1,024) would lock users out long
  // before memory runs short. A total beyond what the limit allows would fail in accept
  // instead of refusing in order.
  std::size_t descriptors = raise_open_file_limit();
  std::size_t allowed =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  if (options.max_connections == 0 || options.max_connections > allowed)
    options.max_connections = allowed;
  auto impl = std::make_unique<Impl>(io, std::move(options));
  impl->renewal = std::move(renewal);
  Impl* raw = impl.get();
  if (auto parts = raw->options.nats ? impl->open_cluster() : impl->open_local(); !parts) {
    return make_error(parts.error());
  }
  auto tls = TlsContext::create(TlsOptions{raw->options.host, raw->options.cert_file,
                                           raw->options.key_file, raw->options.dev_ca_dir},
                                [raw](const std::string& name) { return raw->may_issue(name); });
  if (!tls) return make_error(tls.error());
  impl->tls = std::move(tls.value());
  if (auto s = impl->listen(); !s) return make_error(s.error());
  impl->wire();
  if (impl->options.metrics) {
    auto metrics = MetricsListener::create(
        io, impl->options.metrics_address, impl->options.metrics_port,
        {[raw] { return raw->metrics_text(); },
         [raw] { return !raw->stopped && !(raw->link && raw->link->cut_off()); },
         [raw] {
           if (!raw->link || !raw->link->cut_off()) return std::string();
           std::string why = raw->link->reason();
           return why.empty() ? std::string("cut off from NATS") : "cut off from NATS: " + why;
         },
         [raw] { return raw->draining.load(); }});
    if (!metrics) return make_error(metrics.error());
    impl->metrics = std::move(metrics.value());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const { return impl_->bound_port; }

std::unique_ptr<cluster::NatsClient> Server::take_renewed_nats() {
  std::lock_guard lock(impl_->renewed_mutex);
  return std::move(impl_->renewed_nats);
}

std::uint16_t Server::metrics_port() const { return impl_->metrics ? impl_->metrics->port() : 0; }

Status Server::reload_certificate() { return impl_->tls->reload(); }

std::optional<std::filesystem::path> Server::ca_cert_path() const {
  return impl_->tls->ca_cert_path();
}

void Server::start() {
  if (impl_->metrics) impl_->metrics->start();
  asio::co_spawn(impl_->control, impl_->accept_loop(), asio::detached);
  asio::co_spawn(impl_->control, impl_->housekeeping_loop(), asio::detached);
  for (unsigned i = 1; i < threads(); ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

namespace {

std::string seconds_since(TimePoint began) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

asio::awaitable<bool> Server::Impl::drain_wait(std::function<bool()> done, TimePoint until) {
  // Looked at every 50 ms: what each step waits for is spread over every io thread.
  asio::steady_timer tick(control);
  while (!done() && Clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(50));
    co_await tick.async_wait(use_nothrow);
  }
  co_return done();
}

asio::awaitable<void> Server::Impl::drain_steps(std::function<void()> drained) {
  const TimePoint began = Clock::now();
  const TimePoint until = began + options.drain_timeout;
  boost::system::error_code ec;
  acceptor.close(ec);
  log_line("draining: no new connections, /healthz 503; " +
           std::to_string(http_in_progress.load()) + " requests in progress, " +
           std::to_string(router->online_count()) + " device sessions");
  if (!co_await drain_wait([this] { return http_in_progress.load() == 0; }, until)) {
    log_line("drain: " + std::to_string(http_in_progress.load()) +
             " requests still in progress after " + seconds_since(began));
  }
  // Each device between two requests, so that nothing its clients wait for is cut off; then
  // the answers still on their way to other nodes.
  auto leaving = router->move_devices(false);
  if (moving) moving->announce(leaving);
  if (!co_await drain_wait([this] { return router->online_count() == 0; }, until)) {
    log_line("drain: " + std::to_string(router->online_count()) + " devices still busy after " +
             seconds_since(began) + "; their sessions are closed now");
    router->move_devices(true);
  }
  // A request read only now (its connection was accepted just before the listener closed) is
  // served too.
  co_await drain_wait([this] { return router->transfers() == 0 && http_in_progress.load() == 0; },
                      until);
  log_line("drained in " + seconds_since(began));
  drained();
}

void Server::drain(std::function<void()> drained) {
  if (impl_->draining.exchange(true)) return;
  asio::co_spawn(impl_->control, impl_->drain_steps(std::move(drained)), asio::detached);
}

void Server::stop() {
  if (impl_->options.timing_report) impl_->timings.write_report(*impl_->options.timing_report);
  impl_->stopped = true;
  asio::post(impl_->control, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->housekeeping.cancel();
  });
  if (impl_->metrics) impl_->metrics->stop();
}

}  // namespace corvane::relay
