#include "relay/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "relay/auth/device_approver.h"
#include "relay/auth/grant_store.h"
#include "relay/auth/oauth_routes.h"
#include "relay/cluster/kv_registry.h"
#include "relay/cluster/kv_revocations.h"
#include "relay/cluster/kv_sessions.h"
#include "relay/cluster/link_watch.h"
#include "relay/cluster/nats_client.h"
#include "relay/cluster/nats_router.h"
#include "relay/devices/device_session.h"
#include "relay/devices/relay_requests.h"
#include "relay/devices/router.h"
#include "relay/devices/timing.h"
#include "relay/http/client_address.h"
#include "relay/http/connection_table.h"
#include "relay/http/http_session.h"
#include "relay/http/rate_limit.h"
#include "relay/http/routes.h"
#include "relay/http/tls_context.h"
#include "relay/http/tls_stream.h"
#include "relay/mcp/mcp_sessions.h"
#include "relay/mcp/session_ids.h"
#include "relay/ops/counters.h"
#include "relay/ops/metrics.h"
#include "relay/ops/metrics_listener.h"
#include "relay/storage/device_registry.h"
#include "relay/storage/sqlite_store.h"
#include "relay/text_util.h"

namespace corvane::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Enough that io threads serving different devices rarely meet on one router lock.
constexpr std::size_t kRouterShards = 64;
// Descriptors kept for what is not a client connection: files, the database, logs.
constexpr std::size_t kReservedDescriptors = 128;
// Connections taken from the listening queue after each awaited accept.
constexpr int kAcceptBurst = 64;
// After this many connections have closed, freed memory goes back to the system.
constexpr std::size_t kTrimAfterClosed = 256;
// The registrations bucket of a cluster also holds, under its own key, each device's last
// tool list, which may be far larger than a registration.
constexpr std::int32_t kRegistrationValueLimit = 768 * 1024;

// Dynamic client registrations per address, and questions to an owner per endpoint ("a few
// an hour").
constexpr double kClientRegisterBurst = 20;
constexpr double kClientRegisterPerMinute = 1;
constexpr double kAuthorizeBurst = 5;
constexpr double kAuthorizePerMinute = 5.0 / 60;
// Login codes a device may ask for: each is one click on "Account & billing".
constexpr double kLoginCodeBurst = 10;
constexpr double kLoginCodesPerMinute = 10;

cluster::KvBucketConfig registrations_bucket(const ServerOptions& options) {
  return cluster::KvBucketConfig{cluster::kRegistrationsBucket, options.nats_replicas,
                                 std::chrono::seconds(0), kRegistrationValueLimit};
}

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

struct Server::Impl {
  asio::io_context& io;
  ServerOptions options;
  // Cluster mode only. Declared first, so the link watch, which may still make a new
  // connection, stops before these go.
  Server::NatsRenewal renewal;
  std::mutex renewed_mutex;
  std::unique_ptr<cluster::NatsClient> renewed_nats;  // renewed_mutex
  // Cluster mode only; outlives everything that reaches NATS through it.
  std::unique_ptr<cluster::NatsClient> nats;
  // Declared before the router, whose destructor answers what is pending through them.
  std::unique_ptr<DeviceRegistry> registry;
  RelayCounters counters;
  RequestTimings timings;
  std::unique_ptr<TlsContext> tls;
  // The acceptor and the housekeeping timer belong to this strand.
  asio::strand<asio::io_context::executor_type> control;
  tcp::acceptor acceptor;
  std::uint16_t bound_port = 0;
  std::unique_ptr<DeviceRouter> router;
  std::unique_ptr<McpSessionStore> sessions;
  std::unique_ptr<SessionIds> session_ids;
  std::unique_ptr<SessionRevocations> revocations;
  // Cluster mode only; closes the router's device sessions while cut off, so declared after it.
  std::unique_ptr<cluster::LinkWatch> link;
  RateLimiter register_limit;
  RateLimiter register_global;
  RateLimiter miss_limit;
  // Sign-in of AI clients (a single machine; a cluster serves endpoints by address alone).
  std::unique_ptr<GrantStore> grants;
  PendingApprovals pending;
  RelayRequests relay_requests;
  DeviceApprover approver{relay_requests, [] { return Clock::now(); }};
  RateLimiter client_register_limit;
  RateLimiter authorize_limit;
  RateLimiter login_code_limit;  // per device
  SignIn signin;
  std::shared_ptr<ConnectionTable> connections;
  RouteContext routes;
  DeviceSessionContext devices;
  HttpSessionContext http;
  asio::steady_timer housekeeping;
  std::unique_ptr<MetricsListener> metrics;
  std::atomic<bool> stopped{false};
  // housekeeping's own
  std::size_t peak_connections = 0;
  std::size_t admitted_at_trim = 0;
  std::size_t admitted_last_step = 0;
  TimePoint last_trim{};
  std::vector<std::thread> threads;

  Impl(asio::io_context& io_in, ServerOptions opts)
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
        connections(std::make_shared<ConnectionTable>(ConnectionTable::Options{
            options.max_connections, options.max_connections_per_address})),
        housekeeping(control) {
    if (options.timing_report) timings.enable();
  }

  // The registry outlives the router (declared first), but its writer thread must not reach
  // the router once that is gone.
  ~Impl() {
    if (registry) registry->stop_notifications();
  }

  LocalRouter::Options router_options() const {
    return LocalRouter::Options{options.request_timeout, options.max_queued_per_device,
                                options.max_mcp_body};
  }

  // The same for the sessions of a single machine and of a cluster.
  SessionLimits session_limits() const {
    SessionLimits limits;
    limits.mcp_idle = options.session_idle;
    limits.max_sessions_per_user = options.max_sessions_per_user;
    return limits;
  }

  // A single machine: registrations in the SQLite database, sessions in memory.
  Status open_local() {
    // The router exists before the registry, whose revocations it carries out.
    router = std::make_unique<ShardedRouter>(router_options(), kRouterShards);
    sessions = std::make_unique<LocalSessionStore>(session_limits());
    SqliteRegistry::Options store_options;
    // From the store's writer thread; the router is safe to use from any thread.
    store_options.on_revoked = [this](const std::string& username) {
      router->close_device(username);
    };
    auto opened = SqliteRegistry::open(options.data, std::move(store_options));
    if (!opened) return make_error(opened.error());
    registry = std::move(opened.value());
    auto grant_store = SqliteGrantStore::open(options.data);
    if (!grant_store) return make_error(grant_store.error());
    grants = std::move(grant_store.value());
    // Beside the database: MCP session ids outlive restarts, and so does their end.
    std::filesystem::path dir = options.data.parent_path();
    auto key = load_or_create_session_key(dir / "mcp-session.key");
    if (!key) return make_error(key.error());
    session_ids = std::make_unique<SessionIds>(std::move(key.value()));
    auto ended = LocalRevocations::open(dir / "ended-mcp-sessions", WallClock::now());
    if (!ended) return make_error(ended.error());
    revocations = std::move(ended.value());
    return Ok{};
  }

  // A node of a cluster: registrations and sessions in NATS key-value buckets shared by every
  // node, and a watch on the connection that cuts the node off when it is lost.
  Status open_cluster() {
    // Grants live in the single machine's database; a cluster would have each node ask only
    // its own.
    if (options.require_sign_in) {
      return make_error("--require-sign-in yes needs a single machine (no --nats) for now");
    }
    if (renewal.client) {
      nats = std::move(renewal.client);
    } else {
      auto client = cluster::NatsClient::connect(*options.nats);
      if (!client) return make_error(client.error());
      nats = std::move(client.value());
    }
    cluster::NatsRouter::Options router_opts;
    router_opts.local = router_options();
    router_opts.local_shards = kRouterShards;
    // Answers found on libnats's threads go on on an io thread, as on a single machine.
    router_opts.run_reply = [io = &io](std::function<void()> reply) {
      asio::post(*io, std::move(reply));
    };
    auto made = cluster::NatsRouter::create(nats->connection(), std::move(router_opts));
    if (!made) return make_error(made.error());
    router = std::move(made.value());
    // From the registry's watch thread; the router is safe to use from any thread.
    auto kv_registry = cluster::KvDeviceRegistry::open(
        *nats, registrations_bucket(options),
        [this](const std::string& username) { router->close_device(username); });
    if (!kv_registry) return make_error(kv_registry.error());
    cluster::KvDeviceRegistry* shared_registry = kv_registry.value().get();
    registry = std::move(kv_registry.value());
    cluster::KvSessionStore::Options session_options;
    static_cast<SessionLimits&>(session_options) = session_limits();
    session_options.replicas = options.nats_replicas;
    auto kv_sessions = cluster::KvSessionStore::open(*nats, std::move(session_options));
    if (!kv_sessions) return make_error(kv_sessions.error());
    cluster::KvSessionStore* shared_sessions = kv_sessions.value().get();
    sessions = std::move(kv_sessions.value());
    auto key = cluster::shared_session_key(*nats, options.nats_replicas);
    if (!key) return make_error(key.error());
    session_ids = std::make_unique<SessionIds>(std::move(key.value()));
    cluster::KvRevocations::Options ended_options;
    ended_options.replicas = options.nats_replicas;
    auto ended = cluster::KvRevocations::open(*nats, std::move(ended_options));
    if (!ended) return make_error(ended.error());
    cluster::KvRevocations* shared_ended = ended.value().get();
    revocations = std::move(ended.value());
    // Devices whose requests no other node can route here would wait in vain: closed, they
    // reconnect through the load balancer to a node that is still in the cluster. Requests
    // whose sessions or registrations wait on the stores are answered now, not after a
    // key-value time-out each. The stores outlive the watch (declared before it).
    link = std::make_unique<cluster::LinkWatch>(
        *nats,
        cluster::LinkWatch::Options{
            std::chrono::duration_cast<std::chrono::milliseconds>(options.nats_probe_every),
            std::chrono::duration_cast<std::chrono::milliseconds>(options.nats_cut_off_after)},
        [this, shared_registry, shared_sessions, shared_ended] {
          router->close_all();
          shared_sessions->fail_waiting();
          shared_ended->fail_waiting();
          shared_registry->fail_waiting();
        },
        [this] { return renew_nats(); });
    return Ok{};
  }

  // On the link watch's thread, while the connection is closed for good: true once a new
  // one waits for the owner.
  bool renew_nats() {
    if (!renewal.ready) return false;
    auto fresh = cluster::NatsClient::connect(*options.nats);
    if (!fresh) {
      std::cerr << "corvane-relay: no new NATS connection yet: " << fresh.error() << "\n";
      return false;
    }
    {
      std::lock_guard lock(renewed_mutex);
      renewed_nats = std::move(fresh.value());
    }
    std::cerr << "corvane-relay: new NATS connection: the node starts over with it\n";
    renewal.ready();
    return true;
  }

  std::string display_host() const {
    std::uint16_t port =
        options.public_port.value_or(bound_port != 0 ? bound_port : options.listen_port);
    return port == 443 ? options.host : options.host + ":" + std::to_string(port);
  }

  // SNI names the development CA may issue for: registered endpoints.
  bool may_issue(const std::string& name) const {
    std::string label = user_label(name, options.host);
    return !label.empty() && registry->find_by_username(label).has_value();
  }

  void wire() {
    routes.host = options.host;
    routes.display_host = display_host();
    routes.max_mcp_body = options.max_mcp_body;
    routes.allowed_origins = options.allowed_origins;
    routes.registry = registry.get();
    routes.router = router.get();
    routes.sessions = sessions.get();
    routes.session_ids = session_ids.get();
    routes.revocations = revocations.get();
    routes.register_limit = &register_limit;
    routes.register_global = &register_global;
    routes.miss_limit = &miss_limit;
    routes.timings = &timings;
    routes.counters = &counters;
    routes.cut_off = link ? &link->cut_off() : &kNeverCutOff;
    if (grants) {
      signin.grants = grants.get();
      signin.pending = &pending;
      signin.approver = &approver;
      signin.register_limit = &client_register_limit;
      signin.authorize_limit = &authorize_limit;
      signin.required = options.require_sign_in;
      routes.signin = &signin;
    }

    devices.settings = DeviceSessionSettings{.handshake_timeout = options.handshake_timeout,
                                             .ping_interval = options.ping_interval,
                                             .ping_timeout = options.ping_timeout,
                                             .max_frame = options.max_device_frame,
                                             .offer = relay_offer()};
    devices.links = router.get();
    devices.router = router.get();
    devices.timings = &timings;
    devices.relay_requests = &relay_requests;
    devices.device_requests.sessions = sessions.get();
    devices.device_requests.code_limit = &login_code_limit;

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
    bound_port = acceptor.local_endpoint(ec).port();
    return Ok{};
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer backoff(control);
    // Non-blocking, so that what else waits in the queue is taken at once below.
    boost::system::error_code nbec;
    acceptor.non_blocking(true, nbec);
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
      take(std::move(socket));
      // A flood of connections (most of them refused by a cap) fills the queue; taking what is
      // already there without a wait each keeps a legitimate client's time in it short.
      for (int more = 0; more < kAcceptBurst && !stopped; ++more) {
        tcp::socket next(asio::make_strand(io));
        boost::system::error_code aec;
        acceptor.accept(next, aec);
        if (aec) break;
        take(std::move(next));
      }
    }
  }

  // An accepted connection: served, or closed at once when a cap refuses it.
  void take(tcp::socket socket) {
    // Where a connection's client address is decided (behind a load balancer, by its PROXY
    // header in serve_proxied); every per-address rule uses this text.
    boost::system::error_code rec;
    auto remote = socket.remote_endpoint(rec);
    auto executor = socket.get_executor();
    auto on_error = [](const std::exception_ptr& e) {
      if (e) std::cerr << "corvane-relay: internal error in a connection\n";
    };
    if (!rec && cidr_contains(options.proxy_from, remote.address())) {
      asio::co_spawn(executor, serve_proxied(std::move(socket), remote.address()), on_error);
      return;
    }
    std::string client = rec ? std::string("?") : unmap_address(remote.address()).to_string();
    auto ticket = admit(client);
    if (!ticket) {
      boost::system::error_code cec;
      socket.close(cec);
      return;
    }
    asio::co_spawn(executor,
                   serve_connection(http, std::move(socket), std::move(client), std::move(ticket)),
                   on_error);
  }

  // A place in the connection table for a connection from client, or null (counted) when a cap
  // refuses it.
  std::unique_ptr<ConnectionTable::Ticket> admit(const std::string& client) {
    ConnectionTable::Refusal why{};
    auto ticket = connections->admit(address_key(client), &why);
    if (!ticket) {
      RelayCounters::add(why == ConnectionTable::Refusal::per_address
                             ? &counters.connections_refused_per_address
                             : &counters.connections_refused_total);
    }
    return ticket;
  }

  // A connection from a load balancer: its PROXY v2 header names the client, whose address
  // every per-address rule then applies to. Without a valid header in the handshake time the
  // connection is dropped: the balancer is configured to send one, and a connection without it
  // would put every client behind the balancer's address.
  asio::awaitable<void> serve_proxied(tcp::socket socket, asio::ip::address balancer) {
    asio::steady_timer deadline(socket.get_executor());
    deadline.expires_after(options.handshake_timeout);
    deadline.async_wait([&socket](const boost::system::error_code& ec) {
      if (!ec) socket.cancel();
    });
    std::string header(kProxyFixedSize, '\0');
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), use_nothrow);
    (void)n;
    ProxyParseResult parsed = ec ? ProxyParseResult{} : parse_proxy_v2(header);
    if (parsed.status == ProxyParse::kNeedMore && parsed.needed > header.size()) {
      std::size_t have = header.size();
      header.resize(parsed.needed);
      auto [rest_ec, m] = co_await asio::async_read(
          socket, asio::buffer(header.data() + have, header.size() - have), use_nothrow);
      (void)m;
      parsed = rest_ec ? ProxyParseResult{} : parse_proxy_v2(header);
    }
    deadline.cancel();
    if (parsed.status != ProxyParse::kComplete) {
      RelayCounters::add(&counters.proxy_headers_refused);
      co_return;
    }
    std::string client = parsed.header.source.value_or(unmap_address(balancer)).to_string();
    auto ticket = admit(client);
    if (!ticket) co_return;
    co_await serve_connection(http, std::move(socket), std::move(client), std::move(ticket));
  }

  // The Prometheus text of /metrics. Runs on the io thread, like everything that reads the
  // router.
  std::string metrics_text() const {
    MetricsText m;
    m.gauge("corvane_relay_devices_online", "Device sessions open now.",
            static_cast<double>(router->online_count()));
    m.gauge("corvane_relay_registered_devices", "Registrations in the database.",
            static_cast<double>(registry->size()));
    m.counter("corvane_relay_registrations_total", "Devices registered since the start.",
              counters.registrations.load());
    m.counter_by("corvane_relay_requests_total", "MCP requests by how they ended.", "outcome",
                 {{"answered", counters.requests_answered.load()},
                  {"relay", counters.requests_by_relay.load()},
                  {"offline", counters.requests_offline.load()},
                  {"timed_out", counters.requests_timed_out.load()},
                  {"gone", counters.requests_gone.load()},
                  {"refused", counters.requests_refused.load()},
                  {"bad", counters.requests_bad.load()}});
    m.gauge("corvane_relay_queue_depth", "Requests waiting for or at a device.",
            static_cast<double>(router->pending_count()));
    m.histogram_by(
        "corvane_relay_added_seconds",
        "Time the relay adds to a request: in (body read to the frame handed to the "
        "device session) and out (the device's answer read to the response written).",
        "leg",
        {{"in", counters.relay_added_in.snapshot()}, {"out", counters.relay_added_out.snapshot()}});
    m.counter("corvane_relay_tls_handshakes_failed_total", "TLS handshakes that failed.",
              counters.tls_handshakes_failed.load());
    m.counter_by("corvane_relay_connections_refused_total", "Connections refused by each cap.",
                 "cap",
                 {{"per_address", counters.connections_refused_per_address.load()},
                  {"total", counters.connections_refused_total.load()},
                  {"proxy_header", counters.proxy_headers_refused.load()}});
    return m.text();
  }

  // Bursts of connections leave freed memory in the allocator's arenas: each TLS handshake
  // needs record buffers that an idle connection no longer holds, and a closed connection
  // leaves everything. Given back once a burst (kTrimAfterClosed connections closed, or as many
  // admitted) has ended, and not more often than every few seconds: the trim walks every arena.
  void trim_after_bursts(TimePoint now) {
    std::size_t open = connections->size();
    std::size_t admitted = connections->admitted();
    bool burst = open + kTrimAfterClosed <= peak_connections ||
                 admitted - admitted_at_trim >= kTrimAfterClosed;
    bool calm = admitted - admitted_last_step < kTrimAfterClosed / 8;
    admitted_last_step = admitted;
    peak_connections = std::max(peak_connections, open);
    if (!burst || !calm || now - last_trim < std::chrono::seconds(5)) return;
    ::malloc_trim(0);
    last_trim = now;
    peak_connections = open;
    admitted_at_trim = admitted;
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
      router->expire(now);
      relay_requests.expire(now);
      trim_after_bursts(now);
      if (now - last_sweep >= std::chrono::seconds(10)) {
        sessions->sweep(now);
        if (grants)
          grants->expire(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
        last_sweep = now;
      }
    }
  }
};

Status revoke_cluster_user(const ServerOptions& options, std::string_view username) {
  if (!options.nats) return make_error("not a cluster node: no --nats");
  Status revoked = Ok{};
  {
    auto client = cluster::NatsClient::connect(*options.nats);
    if (!client) return make_error(client.error());
    revoked = cluster::revoke_registration(**client, registrations_bucket(options), username);
  }
  return revoked;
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
         }});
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
