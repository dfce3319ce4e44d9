#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/result.h"
#include "relay/cluster/nats_client.h"
#include "relay/mcp/session_ids.h"

namespace corvane::relay::cluster {

// The cluster's list of MCP session ids that DELETE ended, in a replicated JetStream key-value
// bucket whose entries live as long as a session can: an id ended on one node is refused on all
// of them. Each node mirrors the bucket from a watch, so a request is checked without a round
// trip, and each mirror is bounded (EndedIds); a revocation is written by one worker thread (off
// the io threads) and answered once a quorum stored it. Keys are the SHA-256 of the id (a bearer
// secret, kept out of subjects).
class KvRevocations final : public SessionRevocations {
 public:
  struct Options {
    std::string bucket = "corvane_revoked_mcp_sessions";
    int replicas = 3;
    // A revocation waits for the worker at most this long, then fails without asking NATS.
    std::chrono::seconds max_queue_wait{5};
    // What each node's mirror holds (the bucket itself keeps an entry until it expires).
    EndedIdLimits limits;
  };
  // Binds (or creates) the bucket and returns once the mirror is loaded.
  static Result<std::unique_ptr<KvRevocations>> open(const NatsClient& client, Options options);
  ~KvRevocations() override;
  KvRevocations(const KvRevocations&) = delete;
  KvRevocations& operator=(const KvRevocations&) = delete;

  void revoke(std::string_view id, std::string_view username, WallClock::time_point until,
              Stored done) override;
  bool revoked(std::string_view id, WallClock::time_point now) override;

  // The node cannot reach the cluster: revocations still waiting for the worker fail now.
  void fail_waiting();

 private:
  explicit KvRevocations(Options options) : options_(std::move(options)), ended_(options_.limits) {}
  void watch_loop();
  struct Job {
    std::string key;
    std::string value;
    Stored done;
    std::chrono::steady_clock::time_point since;
  };
  void work_loop();
  // Writes one revocation and answers it.
  void store(Job& job);

  Options options_;
  std::unique_ptr<KvBucket> bucket_;
  std::unique_ptr<KvWatch> watch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool caught_up_ = false;
  EndedIds ended_;  // by key
  std::size_t since_sweep_ = 0;
  std::deque<Job> jobs_;
  std::thread watcher_;
  std::thread worker_;
};

// The key that signs MCP session ids, the same on every node: the first node to start stores a
// random one in a bucket of its own (a create that only one node can win); the others read it.
Result<std::string> shared_session_key(const NatsClient& client, int replicas);

}  // namespace corvane::relay::cluster
