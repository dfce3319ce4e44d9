#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "common/result.h"
#include "relay/cluster/nats_settings.h"

namespace corvane::relay::cluster {

// One connection to the NATS cluster with its JetStream context. libnats reconnects by itself
// (to any server of the list) and keeps its own threads; connected() reads its state. It gives
// up for good after the same authorization error twice in a row from a server (a password
// changed on the servers, say): closed() then holds, and only a new connection gets the node
// back.
//
// Thread-safety: every member may be called from any thread.
class NatsClient {
 public:
  static Result<std::unique_ptr<NatsClient>> connect(const NatsSettings& settings);
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  bool connected() const;
  // The library closed the connection and will not reconnect.
  bool closed() const;
  // What libnats last reported as wrong with the connection (a server's "-ERR" text or the
  // library's own), or empty. Never holds the password.
  std::string last_error() const;
  // A round trip to the server (PING, PONG) within timeout; blocks the calling thread for it.
  Status round_trip(std::chrono::milliseconds timeout) const;
  natsConnection* connection() const { return connection_; }
  // Key-value calls through this context wait kv_timeout for their answer.
  jsCtx* jetstream() const { return jetstream_; }
  // For making and binding buckets: waits setup_timeout().
  jsCtx* setup_jetstream() const { return setup_jetstream_; }
  std::chrono::milliseconds setup_timeout() const { return setup_timeout_; }

 private:
  NatsClient(natsConnection* connection, jsCtx* jetstream, jsCtx* setup_jetstream,
             std::chrono::milliseconds setup_timeout)
      : connection_(connection),
        jetstream_(jetstream),
        setup_jetstream_(setup_jetstream),
        setup_timeout_(setup_timeout) {}
  natsConnection* connection_;
  jsCtx* jetstream_;
  jsCtx* setup_jetstream_;
  std::chrono::milliseconds setup_timeout_;
};

// Releases libnats's process-wide threads and what they still hold (messages on their way to
// a delivery thread, buffers of closed connections), waiting for them up to timeout. No NATS
// call may follow in this process: for its end, after every NatsClient is gone.
void release_nats_library(std::chrono::milliseconds timeout);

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
  std::uint64_t revision = 0;
  std::chrono::system_clock::time_point created;  // when the server stored it (its clock)
};

// A stored value with its place in the bucket's history.
struct KvEntry {
  std::string value;
  std::uint64_t revision = 0;
  std::chrono::system_clock::time_point created;  // when the server stored it (its clock)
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
  // The next change, waiting through time-outs and a connection that is down (libnats resumes
  // the watch once it reconnects); stopped() is asked before every wait. Nothing once it says
  // true.
  std::optional<KvEvent> next_until(std::chrono::milliseconds poll,
                                    const std::function<bool()>& stopped);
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
  // Stores value only if the key's latest revision is last_revision (compare and set).
  Result<std::uint64_t> update(const std::string& key, std::string_view value,
                               std::uint64_t last_revision);
  // The value, or nothing when the key was never written, was deleted or expired.
  Result<std::optional<std::string>> get(const std::string& key);
  Result<std::optional<KvEntry>> get_entry(const std::string& key);
  Status remove(const std::string& key);
  Result<std::unique_ptr<KvWatch>> watch_all();
  // The keys that match a subject pattern ("o.*").
  Result<std::unique_ptr<KvWatch>> watch(const std::string& keys);
  // The keys matching filter (a subject pattern such as "a.*" or "a.>") that hold a value now.
  // Reads the bucket's history of those keys once: for small sets, never on an io thread.
  Result<std::vector<std::string>> keys(const std::string& filter);
  // The revision of the bucket's latest write of any key (0 when empty): a mirror fed by a
  // watch has seen every write once it has applied this revision.
  Result<std::uint64_t> last_revision();
  // How long the bucket keeps a value after its last write (0: for ever), as the bucket was
  // made, which may differ from the configuration that bound it later.
  Result<std::chrono::seconds> ttl();

 private:
  KvBucket(kvStore* store, jsCtx* jetstream, std::string name)
      : store_(store), jetstream_(jetstream), name_(std::move(name)) {}
  kvStore* store_;
  jsCtx* jetstream_;  // the client's, which outlives the bucket
  std::string name_;
};

}  // namespace corvane::relay::cluster
