// Where a relay keeps its state: a single machine's database and files, or a cluster node's
// NATS buckets and the watch on its connection.

#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "relay/cluster/kv_account_sessions.h"
#include "relay/cluster/kv_grants.h"
#include "relay/cluster/kv_registry.h"
#include "relay/cluster/kv_revocations.h"
#include "relay/cluster/link_watch.h"
#include "relay/cluster/nats_client.h"
#include "relay/cluster/nats_router.h"
#include "relay/mcp/session_ids.h"
#include "relay/ops/log.h"
#include "relay/server.h"
#include "relay/server_impl.h"
#include "relay/storage/sqlite_store.h"

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

// The registrations bucket of a cluster also holds, under its own key, each device's last
// tool list, which may be far larger than a registration.
constexpr std::int32_t kRegistrationValueLimit = 768 * 1024;

}  // namespace

cluster::KvBucketConfig registrations_bucket(const ServerOptions& options) {
  return cluster::KvBucketConfig{cluster::kRegistrationsBucket, options.nats_replicas,
                                 std::chrono::seconds(0), kRegistrationValueLimit};
}

Status Server::Impl::open_local() {
  // The router exists before the registry, whose revocations it carries out.
  router = std::make_unique<ShardedRouter>(router_options(), kRouterShards);
  sessions = std::make_unique<LocalAccountSessions>();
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

Status Server::Impl::open_cluster() {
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
  router_opts.owners = registrations_bucket(options);
  auto made = cluster::NatsRouter::create(*nats, std::move(router_opts));
  if (!made) return make_error(made.error());
  router = std::move(made.value());
  auto leaving = cluster::MovingDevices::create(nats->connection());
  if (!leaving) return make_error(leaving.error());
  moving = std::move(leaving.value());
  // From the registry's watch thread; the router is safe to use from any thread.
  auto kv_registry = cluster::KvDeviceRegistry::open(
      *nats, registrations_bucket(options),
      [this](const std::string& username) { router->close_device(username); });
  if (!kv_registry) return make_error(kv_registry.error());
  cluster::KvDeviceRegistry* shared_registry = kv_registry.value().get();
  registry = std::move(kv_registry.value());
  cluster::KvAccountSessions::Options session_options;
  session_options.replicas = options.nats_replicas;
  auto kv_sessions = cluster::KvAccountSessions::open(*nats, std::move(session_options));
  if (!kv_sessions) return make_error(kv_sessions.error());
  cluster::KvAccountSessions* shared_sessions = kv_sessions.value().get();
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
  // Without sign-in no node needs the grants' buckets: a cluster that never signs clients in
  // never makes them (three replicated buckets more to set up at every start).
  if (options.require_sign_in) {
    auto kv_grants = cluster::KvGrantStore::open(*nats, {.replicas = options.nats_replicas});
    if (!kv_grants) return make_error(kv_grants.error());
    grants = std::move(kv_grants.value());
  }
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

bool Server::Impl::renew_nats() {
  if (!renewal.ready) return false;
  auto fresh = cluster::NatsClient::connect(*options.nats);
  if (!fresh) {
    log_line("no new NATS connection yet: " + fresh.error());
    return false;
  }
  {
    std::lock_guard lock(renewed_mutex);
    renewed_nats = std::move(fresh.value());
  }
  log_line("new NATS connection: the node starts over with it");
  renewal.ready();
  return true;
}

Status revoke_cluster_user(const ServerOptions& options, std::string_view username) {
  if (!options.nats) return make_error("not a cluster node: no --nats");
  Status revoked = Ok{};
  {
    auto client = cluster::NatsClient::connect(*options.nats);
    if (!client) return make_error(client.error());
    // The grants first: a user whose registration is already gone may still hold some.
    revoked = cluster::remove_cluster_grants(**client, options.nats_replicas, username);
    if (revoked)
      revoked = cluster::revoke_registration(**client, registrations_bucket(options), username);
  }
  return revoked;
}

}  // namespace corvane::relay
