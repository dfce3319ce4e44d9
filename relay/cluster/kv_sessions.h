#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "relay/clock.h"
#include "relay/cluster/nats_client.h"
#include "relay/mcp/mcp_sessions.h"

namespace corvane::relay::cluster {

// McpSessionStore over two replicated JetStream key-value buckets, shared by every relay node:
// a session made on one node is valid on all of them, and one ended on any node is gone on all.
//
// Each node mirrors both buckets in memory from a watch, so a request checks its session
// without a network round trip; a session not in the mirror yet (made on another node a moment
// ago) is read from the bucket once. The bucket's TTL is the session's lifetime: an MCP session
// is written again (a quorum write, off the caller's thread) at most once per refresh_every,
// so it lives between mcp_idle and mcp_idle + refresh_every after its last use. An account
// session is never written again and lives account_lifetime.
//
// Login codes live in a third bucket, with no mirror: each redemption reads the code from the
// bucket and spends it there by a compare-and-set write, so that of two nodes redeeming the same
// code at once exactly one finds it. A code's age is the server's time of its write against the
// node's wall clock; the bucket's own TTL (kLoginCodeLifetime) removes it in any case. A node
// that cannot open that bucket goes on without codes (and says so on standard error).
//
// Keys are the SHA-256 of the session's identifier (a bearer secret, kept out of subjects);
// an MCP session's value names its user by the user name's SHA-256, an account session's by the
// user name (the account page needs it).
//
// Threads: a watch thread per bucket, and `workers` threads for the bucket's writes and
// read-throughs; completions are called on one of those, or on the caller's thread when the
// mirror answers (or when fail_waiting runs). No lock is held across a NATS call.
//
// A job waits for a worker at most max_queue_wait and then completes as failed without asking
// NATS (a create with an error, a read as "no such session"): with the servers unreachable each
// call takes the client's whole key-value time-out, and the queue would drain far slower than
// clients wait.
class KvSessionStore final : public McpSessionStore {
 public:
  // The limits of every store, and how this one reaches NATS.
  struct Options : SessionLimits {
    Duration refresh_every = std::chrono::minutes(1);
    int replicas = 3;
    std::size_t workers = 4;
    Duration max_queue_wait = std::chrono::seconds(5);
    std::string mcp_bucket = "corvane_mcp_sessions";
    std::string account_bucket = "corvane_account_sessions";
    std::string code_bucket = "corvane_login_codes";
    // The time that callers pass as now; entries seen in a watch are placed on it.
    std::function<TimePoint()> clock = [] { return Clock::now(); };
    // The wall clock a login code's age is measured with (the server stamps its writes with
    // its own; the nodes' steady clocks are not comparable).
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
      return std::chrono::system_clock::now();
    };
  };

  // Binds (or creates) both buckets and returns once both mirrors are loaded.
  static Result<std::unique_ptr<KvSessionStore>> open(const NatsClient& client, Options options);
  ~KvSessionStore() override;
  KvSessionStore(const KvSessionStore&) = delete;
  KvSessionStore& operator=(const KvSessionStore&) = delete;

  void create(const std::string& username, TimePoint now, Created done) override;
  void touch(std::string_view id, std::string_view username, TimePoint now, Checked done) override;
  void remove(std::string_view id, std::string_view username, TimePoint now, Checked done) override;
  void create_account_session(const std::string& username, TimePoint now, Created done) override;
  void account_user(std::string_view id, TimePoint now, Found done) override;
  void issue_login_code(const std::string& username, TimePoint now, Created done) override;
  void redeem_login_code(std::string_view code, TimePoint now, Found done) override;
  bool issues_login_codes() const override { return codes_ != nullptr; }
  void sweep(TimePoint now) override;

  // The node cannot reach the cluster: every job still waiting for a worker completes as
  // failed now, on the calling thread. Jobs on a worker end within the key-value time-out.
  void fail_waiting();

 private:
  // One bucket and its mirror.
  struct Kind {
    std::unique_ptr<KvBucket> bucket;
    std::unique_ptr<KvWatch> watch;
    Duration ttl{};            // the bucket's own
    std::size_t max_per_user;  // sessions of one user in this kind
    struct Entry {
      std::string owner;  // the user name (account) or its SHA-256 (MCP)
      std::uint64_t revision = 0;
      TimePoint stored{};       // when the bucket last wrote it, on the callers' clock
      bool refreshing = false;  // a refresh is on its way
    };
    std::unordered_map<std::string, Entry> entries;                             // by key
    std::unordered_map<std::string, std::unordered_set<std::string>> by_owner;  // owner -> keys
    // Keys ended lately, with the revision that ended them: a read-through that raced with the
    // end must not bring the session back. Kept for ttl.
    struct Removed {
      std::uint64_t revision = 0;
      TimePoint at{};
    };
    std::unordered_map<std::string, Removed> removed;
    bool caught_up = false;
    std::thread watcher;
  };
  using Job = std::function<void()>;
  // A job as the queue holds it: fail completes it without NATS (called at most once, instead
  // of run), and may be empty when nobody waits for it.
  struct Queued {
    Job run;
    Job fail;
    std::chrono::steady_clock::time_point since;
  };

  explicit KvSessionStore(Options options);
  Status bind(Kind& kind, const NatsClient& client, const KvBucketConfig& config);
  void watch_loop(Kind& kind);
  void work_loop();
  // Queues job for a worker; an optional job is dropped (false, fail not called) when too
  // many wait.
  bool post(Job job, Job fail, bool optional);
  // Where a write the server stored at created falls on the callers' clock.
  TimePoint on_clock(std::chrono::system_clock::time_point created) const;

  // With mutex_ held.
  void put_entry(Kind& kind, const std::string& key, Kind::Entry entry);
  void erase_entry(Kind& kind, const std::string& key, std::uint64_t revision, TimePoint now);
  Kind::Entry* live(Kind& kind, const std::string& key, TimePoint now);
  // Marks entry as being refreshed; the returned job writes it (posted once mutex_ is free).
  Queued refresh(Kind& kind, const std::string& key, Kind::Entry& entry, TimePoint now);
  void sweep_locked(Kind& kind, TimePoint now);

  // The owner of a live session (nullopt when there is none), from the mirror or else read
  // from the bucket; an error when the bucket could not be read.
  using FoundOwner = std::function<void(Result<std::optional<std::string>>)>;
  void find(Kind& kind, std::string key, TimePoint now, FoundOwner done);
  void create_in(Kind& kind, std::string owner, TimePoint now, Created done);

  Options options_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  Kind mcp_;
  Kind account_;
  // No mirror; used by the workers only. Null when the bucket could not be opened (a NATS
  // configuration that does not allow it yet): the node then issues no codes.
  std::unique_ptr<KvBucket> codes_;
  std::deque<Queued> jobs_;
  std::vector<std::thread> workers_;
};

// The bucket key of a session identifier.
std::string session_key(std::string_view id);
// The bucket key of a login code.
std::string login_code_key(std::string_view code);

}  // namespace corvane::relay::cluster
