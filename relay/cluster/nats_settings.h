#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::relay::cluster {

// How a relay node reaches the NATS servers. Credentials come in the URLs
// (nats://user:password@host:port) or here; the URLs keep them out of log texts (see
// redacted_urls).
struct NatsSettings {
  std::vector<std::string> urls;
  std::string user;
  std::string password;
  std::filesystem::path ca_file;    // non-empty: TLS, trusting this CA
  std::filesystem::path cert_file;  // with key_file: this node's client certificate
  std::filesystem::path key_file;
  std::chrono::milliseconds connect_timeout{2000};
  // libnats's own liveness probe of the server; a connection whose probes go unanswered
  // max_pings_out times in a row is dropped and reconnected elsewhere.
  std::chrono::milliseconds ping_interval{1000};
  int max_pings_out = 2;
  // How long one key-value read or write waits for its answer. A server that stopped
  // answering (a network cut that drops packets) fails the call after this, instead of
  // holding the calling thread, and everything queued behind it, for JetStream's 5 s.
  std::chrono::milliseconds kv_timeout{1500};
  // The same for what runs once at start: binding, or making, a replicated bucket.
  std::chrono::milliseconds kv_setup_timeout{10000};
};

// Splits `--nats URL[,URL…]`; every URL is nats:// or tls:// with a host and a port.
Result<NatsSettings> parse_nats_urls(std::string_view list);

// The URLs with any password replaced by "***", for messages.
std::string redacted_urls(const NatsSettings& settings);

}  // namespace corvane::relay::cluster
