#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "relay/clock.h"
#include "relay/proxy_protocol.h"

namespace corvane::relay {

struct ServerOptions {
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 8443;          // 0 picks a free port
  std::string host = "localhost";            // the relay's own host name; users are <name>.<host>
  std::optional<std::uint16_t> public_port;  // port shown in addresses; default: listen_port
  std::filesystem::path data;                // registration database
  std::optional<std::filesystem::path> cert_file, key_file;  // a certificate for host and *.host
  std::optional<std::filesystem::path> dev_ca_dir;           // or a local CA for *.localhost

  Duration request_timeout = std::chrono::seconds(300);
  Duration ping_interval = std::chrono::seconds(30);
  Duration ping_timeout = std::chrono::seconds(60);
  Duration session_idle = std::chrono::minutes(30);
  Duration handshake_timeout = std::chrono::seconds(15);
  Duration header_timeout = std::chrono::seconds(30);
  Duration body_timeout = std::chrono::seconds(120);
  Duration write_timeout = std::chrono::seconds(300);

  double register_burst = 10;
  double register_per_minute = 2;
  double miss_burst = 30;
  double miss_per_minute = 30;

  std::size_t max_mcp_body = 16u << 20;       // what the device reads in one frame
  std::size_t max_device_frame = 512u << 20;  // read_file and shell results can be large
  std::size_t max_queued_per_device = 256;

  // The operator's plain-HTTP listener for /metrics and /healthz; no listener when disabled.
  bool metrics = true;
  std::string metrics_address = "127.0.0.1";
  std::uint16_t metrics_port = 9464;  // 0 picks a free port

  // TCP load balancers whose connections start with a PROXY v2 header naming the client;
  // every per-address rule then applies to that client. Connections from other addresses
  // are taken as they are, and a header from them is not looked for.
  std::vector<Cidr> proxy_from;

  // Where to write the relay's own time per request when it stops (benchmarks only).
  std::optional<std::filesystem::path> timing_report;
};

// The relay: registration, device sessions over WebSocket and the MCP endpoints, all on one
// io_context run by one thread (no state is shared between threads).
class Server {
 public:
  static Result<std::unique_ptr<Server>> create(boost::asio::io_context& io, ServerOptions options);
  ~Server();

  std::uint16_t port() const;
  // The metrics listener's port; 0 without one.
  std::uint16_t metrics_port() const;
  // Reads the certificate and key files again; open sessions keep going (SIGHUP).
  Status reload_certificate();
  // The development CA's certificate file, when one is used.
  std::optional<std::filesystem::path> ca_cert_path() const;
  void start();
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::relay
