#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay/clock.h"
#include "relay/cluster/nats_settings.h"
#include "relay/http/proxy_protocol.h"

namespace corvane::relay {

namespace cluster {
class NatsClient;
}

struct ServerOptions {
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 8443;          // 0 picks a free port
  std::string host = "localhost";            // the relay's own host name; users are <name>.<host>
  std::optional<std::uint16_t> public_port;  // port shown in addresses; default: listen_port
  std::filesystem::path data;                // registration database
  std::optional<std::filesystem::path> cert_file, key_file;  // a certificate for host and *.host
  std::optional<std::filesystem::path> dev_ca_dir;           // or a local CA for *.localhost

  Duration request_timeout = std::chrono::seconds(280);  // common clients give up at 300 s
  // The most a drain (Server::drain) takes.
  Duration drain_timeout = std::chrono::seconds(30);
  Duration ping_interval = std::chrono::seconds(30);
  Duration ping_timeout = std::chrono::seconds(60);
  // Accepted from older configurations and ignored (MCP session ids are signed).
  Duration session_idle = std::chrono::minutes(30);
  Duration handshake_timeout = std::chrono::seconds(15);
  Duration header_timeout = std::chrono::seconds(30);
  Duration body_timeout = std::chrono::seconds(120);
  Duration write_timeout = std::chrono::seconds(300);
  // A tool call still running this long is answered as an event stream that carries the
  // client's progress notification this often (clients that asked for progress reset their
  // own time-out on each).
  Duration stream_after = std::chrono::seconds(10);
  Duration progress_every = std::chrono::seconds(15);

  double register_burst = 10;
  double register_per_minute = 2;
  // Registrations from all addresses together, a minute's worth at once at most.
  double register_global_per_minute = 600;
  double miss_burst = 30;
  double miss_per_minute = 30;

  std::size_t max_mcp_body = 16u << 20;       // what the device reads in one frame
  std::size_t max_device_frame = 512u << 20;  // read_file and shell results can be large
  std::size_t max_queued_per_device = 256;
  // Open connections from one address (IPv6: one /64), and in all; 0 in all is what the
  // descriptor limit allows (raised to its hard limit at start), less a reserve.
  std::size_t max_connections_per_address = 512;
  std::size_t max_connections = 0;
  // Accepted from older configurations and ignored (MCP session ids are signed).
  std::size_t max_sessions_per_user = 64;

  // io threads; 0 is one per core.
  unsigned threads = 0;

  // The operator's plain-HTTP listener for /metrics and /healthz; no listener when disabled.
  bool metrics = true;
  std::string metrics_address = "127.0.0.1";
  std::uint16_t metrics_port = 9464;  // 0 picks a free port

  // TCP load balancers whose connections start with a PROXY v2 header naming the client;
  // every per-address rule then applies to that client. Connections from other addresses
  // are taken as they are, and a header from them is not looked for.
  std::vector<Cidr> proxy_from;

  // Origins of web pages that may use the MCP endpoints (CORS), normalised; none by default.
  // A page of any other origin but the endpoint's own is refused.
  std::vector<std::string> allowed_origins;

  // Cluster mode: this relay is one node of several behind one host name, sharing
  // registrations, sessions and requests through these NATS servers. Unset: a single machine
  // with its own database (data).
  std::optional<cluster::NatsSettings> nats;
  int nats_replicas = 3;  // servers holding each key-value bucket
  // A node whose NATS connection has answered no round trip for this long is cut off: it
  // closes its device sessions, refuses new ones and MCP requests, and /healthz says so.
  Duration nats_cut_off_after = std::chrono::seconds(2);
  Duration nats_probe_every = std::chrono::milliseconds(500);
  // How long the owner has to answer a sign-in on the computer; unanswered is a denial.
  Duration approval_timeout = std::chrono::minutes(5);

  // MCP requests need an access token from the endpoint's sign-in. Off: the
  // endpoint address alone admits, as for clients that cannot sign in.
  bool require_sign_in = true;
  // Development and tests only: client metadata documents are fetched from private and
  // loopback addresses too.
  bool allow_private_client_documents = false;

  // Where to write the relay's own time per request when it stops (benchmarks only).
  std::optional<std::filesystem::path> timing_report;
};

// The relay: registration, device sessions over WebSocket and the MCP endpoints. Every
// connection runs on its own strand of io; io runs on options.threads threads: start() adds
// threads - 1 of them, and the caller runs io itself on one more.
class Server {
 public:
  // Cluster mode: libnats gives up on a connection for good after repeated authorization
  // errors (a password changed on the servers, then put back). The node then makes a new
  // connection itself, and its owner starts the node over with it: destroys this server and
  // creates the next one with the connection that take_renewed_nats() hands over.
  struct NatsRenewal {
    // Out of line: NatsClient is complete only there.
    NatsRenewal();
    ~NatsRenewal();
    NatsRenewal(NatsRenewal&&) noexcept;
    NatsRenewal& operator=(NatsRenewal&&) noexcept;
    // A connection to use; null: create() makes one.
    std::unique_ptr<cluster::NatsClient> client;
    // Runs once, on a thread of the server's own, when a new connection is ready.
    std::function<void()> ready;
  };

  // io must be made without a concurrency hint of 1 (it runs on several threads).
  static Result<std::unique_ptr<Server>> create(boost::asio::io_context& io, ServerOptions options,
                                                NatsRenewal renewal = {});
  // Stops io and joins the threads that start() added.
  ~Server();

  std::uint16_t port() const;
  // The metrics listener's port; 0 without one.
  std::uint16_t metrics_port() const;
  // Reads the certificate and key files again; open sessions keep going (SIGHUP).
  Status reload_certificate();
  // The development CA's certificate file, when one is used.
  std::optional<std::filesystem::path> ca_cert_path() const;
  // Number of io threads in use, the caller's included.
  unsigned threads() const;
  void start();
  // Stops accepting and writes the timing report; callable from any thread.
  void stop();
  // Drains the relay before a stop, within options.drain_timeout: no new connections,
  // /healthz 503 "draining", devices refused; the HTTP requests in progress finish; then every
  // device session is closed for a restart (code 1012), each between two requests, so that the
  // devices reconnect elsewhere. Each step is logged. drained runs once, on an io thread, when
  // all that is done or the time is up; the caller then stops. Callable from any thread, once.
  void drain(std::function<void()> drained);
  // The connection made after the previous one was given up (see NatsRenewal), once.
  std::unique_ptr<cluster::NatsClient> take_renewed_nats();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// corvane-relay revoke USER on a node of a cluster: removes the registration from the
// cluster's bucket, and every node ends the device's session.
Status revoke_cluster_user(const ServerOptions& options, std::string_view username);

}  // namespace corvane::relay
