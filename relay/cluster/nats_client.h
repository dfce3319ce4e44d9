#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "common/result.h"

namespace corvane::relay::cluster {

// How a relay node reaches the NATS servers. Credentials come in the URLs
// (nats://user:password@host:port) or here; the URLs keep them out of log texts (see
// redacted_urls).
struct NatsSettings {
  std::vector<std::string> urls;
  std::string user;
  std::string password;
  std::filesystem::path ca_file;  // non-empty: TLS, trusting this CA
  std::chrono::milliseconds connect_timeout{2000};
};

// Splits `--nats URL[,URL…]`; every URL is nats:// or tls:// with a host and a port.
Result<NatsSettings> parse_nats_urls(std::string_view list);

// The URLs with any password replaced by "***", for messages.
std::string redacted_urls(const NatsSettings& settings);

// One connection to the NATS cluster with its JetStream context. libnats reconnects by itself
// (to any server of the list) and keeps its own threads; connected() reads its state.
//
// Thread-safety: every member may be called from any thread.
class NatsClient {
 public:
  static Result<std::unique_ptr<NatsClient>> connect(const NatsSettings& settings);
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  bool connected() const;
  natsConnection* connection() const { return connection_; }
  jsCtx* jetstream() const { return jetstream_; }

 private:
  NatsClient(natsConnection* connection, jsCtx* jetstream)
      : connection_(connection), jetstream_(jetstream) {}
  natsConnection* connection_;
  jsCtx* jetstream_;
};

struct KvBucketConfig {
  std::string name;
  int replicas = 3;
  std::chrono::seconds ttl{0};  // 0: entries never expire
  std::int32_t max_value_size = 64 * 1024;
};

// A JetStream key-value bucket. Writes return once the stream has stored them, which on a
// replicated bucket means a quorum of its servers; they block the calling thread for that
// round trip, so callers keep them off the io threads.
// One change of a bucket as a watcher sees it; caught_up marks the end of the values that
// were there when the watch began.
struct KvEvent {
  enum class Kind { put, removed, caught_up };
  Kind kind = Kind::put;
  std::string key;
  std::string value;
};

// Every key of a bucket, then every change. next() blocks for up to timeout; stop() (from any
// thread) ends a waiting next() with an error.
class KvWatch {
 public:
  ~KvWatch();
  KvWatch(const KvWatch&) = delete;
  KvWatch& operator=(const KvWatch&) = delete;
  // Nothing when timeout passed without a change.
  Result<std::optional<KvEvent>> next(std::chrono::milliseconds timeout);
  void stop();

 private:
  friend class KvBucket;
  explicit KvWatch(kvWatcher* watcher) : watcher_(watcher) {}
  kvWatcher* watcher_;
};

class KvBucket {
 public:
  // Binds the bucket, creating it with config when it does not exist yet.
  static Result<std::unique_ptr<KvBucket>> open(const NatsClient& client,
                                                const KvBucketConfig& config);
  ~KvBucket();
  KvBucket(const KvBucket&) = delete;
  KvBucket& operator=(const KvBucket&) = delete;

  // Stores value only if key holds none; "exists" when it does.
  Result<std::uint64_t> create(const std::string& key, std::string_view value);
  Result<std::uint64_t> put(const std::string& key, std::string_view value);
  // The value, or nothing when the key was never written, was deleted or expired.
  Result<std::optional<std::string>> get(const std::string& key);
  Status remove(const std::string& key);
  Result<std::unique_ptr<KvWatch>> watch_all();

 private:
  explicit KvBucket(kvStore* store) : store_(store) {}
  kvStore* store_;
};

}  // namespace corvane::relay::cluster
