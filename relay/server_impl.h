#pragma once

// The parts of one relay process and how they are wired; shared by the files of the server,
// each of which holds one job: server.cpp (creating, wiring, starting and stopping),
// server_stores.cpp (the state of a single machine or of a cluster node), server_accept.cpp
// (taking connections) and server_upkeep.cpp (housekeeping and metrics).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/auth/approvals.h"
#include "relay/auth/device_approver.h"
#include "relay/auth/grant_store.h"
#include "relay/auth/oauth_routes.h"
#include "relay/cluster/kv_registry.h"
#include "relay/cluster/link_watch.h"
#include "relay/cluster/moving_devices.h"
#include "relay/cluster/nats_client.h"
#include "relay/devices/device_session.h"
#include "relay/devices/relay_requests.h"
#include "relay/devices/router.h"
#include "relay/devices/timing.h"
#include "relay/http/client_documents.h"
#include "relay/http/connection_table.h"
#include "relay/http/http_session.h"
#include "relay/http/rate_limit.h"
#include "relay/http/routes.h"
#include "relay/http/tls_context.h"
#include "relay/mcp/session_ids.h"
#include "relay/mcp/tasks.h"
#include "relay/ops/counters.h"
#include "relay/ops/metrics_listener.h"
#include "relay/server.h"
#include "relay/storage/account_sessions.h"
#include "relay/storage/device_registry.h"

namespace corvane::relay {

// Enough that io threads serving different devices rarely meet on one router lock.
inline constexpr std::size_t kRouterShards = 64;

// The registrations bucket of a cluster, as every node and `revoke` open it.
cluster::KvBucketConfig registrations_bucket(const ServerOptions& options);

struct Server::Impl {
  boost::asio::io_context& io;
  ServerOptions options;
  // Cluster mode only. Declared first, so the link watch, which may still make a new
  // connection, stops before these go.
  Server::NatsRenewal renewal;
  std::mutex renewed_mutex;
  std::unique_ptr<cluster::NatsClient> renewed_nats;  // renewed_mutex
  // Cluster mode only; outlives everything that reaches NATS through it.
  std::unique_ptr<cluster::NatsClient> nats;
  // Cluster mode only: which devices are leaving a node that stops.
  std::unique_ptr<cluster::MovingDevices> moving;
  // Declared before the router, whose destructor answers what is pending through them.
  std::unique_ptr<DeviceRegistry> registry;
  RelayCounters counters;
  RequestTimings timings;
  TaskTable tasks;
  std::unique_ptr<TlsContext> tls;
  // The acceptor and the housekeeping timer belong to this strand.
  boost::asio::strand<boost::asio::io_context::executor_type> control;
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t bound_port = 0;
  std::unique_ptr<DeviceRouter> router;
  std::unique_ptr<AccountSessionStore> sessions;
  std::unique_ptr<SessionIds> session_ids;
  std::unique_ptr<SessionRevocations> revocations;
  // Cluster mode only; closes the router's device sessions while cut off, so declared after it.
  std::unique_ptr<cluster::LinkWatch> link;
  RateLimiter register_limit;
  RateLimiter register_global;
  RateLimiter miss_limit;
  // Sign-in of AI clients: the SQLite tables, or the cluster's buckets.
  std::unique_ptr<GrantStore> grants;
  PendingApprovals pending{options.approval_timeout};
  RelayRequests relay_requests;
  DeviceApprover approver{relay_requests, [] { return Clock::now(); }, options.approval_timeout};
  std::unique_ptr<HttpsClientDocuments> documents;
  RateLimiter client_register_limit;
  RateLimiter authorize_limit;
  RateLimiter login_code_limit;  // per device
  SignIn signin;
  std::shared_ptr<ConnectionTable> connections;
  RouteContext routes;
  DeviceSessionContext devices;
  HttpSessionContext http;
  boost::asio::steady_timer housekeeping;
  std::unique_ptr<MetricsListener> metrics;
  std::atomic<bool> stopped{false};
  // Set once a drain has begun; read by every HTTP session.
  std::atomic<bool> draining{false};
  std::atomic<std::size_t> http_in_progress{0};
  // housekeeping's own
  std::size_t peak_connections = 0;
  std::size_t admitted_at_trim = 0;
  std::size_t admitted_last_step = 0;
  TimePoint last_trim{};
  std::vector<std::thread> threads;

  Impl(boost::asio::io_context& io_in, ServerOptions opts);
  // The registry outlives the router (declared first), but its writer thread must not reach
  // the router once that is gone.
  ~Impl();

  // server.cpp: wiring.
  LocalRouter::Options router_options() const;
  std::string display_host() const;
  // SNI names the development CA may issue for: registered endpoints.
  bool may_issue(const std::string& name) const;
  void wire();
  // On the control strand: the steps of Server::drain, then drained.
  boost::asio::awaitable<void> drain_steps(std::function<void()> drained);
  // Until done() holds (true) or until has passed (false).
  boost::asio::awaitable<bool> drain_wait(std::function<bool()> done, TimePoint until);

  // server_stores.cpp: where the node keeps its state.
  // A single machine: registrations in the SQLite database, sessions in memory.
  Status open_local();
  // A node of a cluster: registrations and sessions in NATS key-value buckets shared by every
  // node, and a watch on the connection that cuts the node off when it is lost.
  Status open_cluster();
  // On the link watch's thread, while the connection is closed for good: true once a new
  // one waits for the owner.
  bool renew_nats();

  // server_accept.cpp: taking connections.
  Status listen();
  boost::asio::awaitable<void> accept_loop();
  // An accepted connection: served, or closed at once when a cap refuses it.
  void take(boost::asio::ip::tcp::socket socket);
  // A place in the connection table for a connection from client, or null (counted) when a cap
  // refuses it.
  std::unique_ptr<ConnectionTable::Ticket> admit(const std::string& client);
  // A connection from a load balancer: its PROXY v2 header names the client, whose address
  // every per-address rule then applies to. Without a valid header in the handshake time the
  // connection is dropped: the balancer is configured to send one, and a connection without it
  // would put every client behind the balancer's address.
  boost::asio::awaitable<void> serve_proxied(boost::asio::ip::tcp::socket socket,
                                             boost::asio::ip::address balancer);

  // server_upkeep.cpp: housekeeping and metrics.
  // The Prometheus text of /metrics. Runs on the io thread, like everything that reads the
  // router.
  std::string metrics_text() const;
  // Bursts of connections leave freed memory in the allocator's arenas: each TLS handshake
  // needs record buffers that an idle connection no longer holds, and a closed connection
  // leaves everything. Given back once a burst (kTrimAfterClosed connections closed, or as many
  // admitted) has ended, and not more often than every few seconds: the trim walks every arena.
  void trim_after_bursts(TimePoint now);
  boost::asio::awaitable<void> housekeeping_loop();
};

}  // namespace corvane::relay
