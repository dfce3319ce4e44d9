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
#include "relay/storage/account_sessions.h"

namespace corvane::relay::cluster {

// AccountSessionStore over a replicated JetStream key-value bucket, shared by every relay node:
// a session made on one node is valid on all of them.
//
// Each node mirrors the bucket in memory from a watch, so the page checks its session without a
// network round trip; a session not in the mirror yet (made on another node a moment ago) is
// read from the bucket once. The bucket's TTL is the session's lifetime: a session is written
// once, when it is made.
//
// Login codes live in a second bucket, with no mirror: each redemption reads the code from the
// bucket and spends it there by a compare-and-set write, so that of two nodes redeeming the same
// code at once exactly one finds it. A code's age is the server's time of its write against the
// node's wall clock; the bucket's own TTL (kLoginCodeLifetime) removes it in any case. A node
// that cannot open that bucket goes on without codes (and says so on standard error).
//
// Keys are the SHA-256 of the session's identifier (a bearer secret, kept out of subjects); the
// value names the user (the page needs it).
//
// Threads: a watch thread, and `workers` threads for the bucket's writes and read-throughs;
// completions are called on one of those, or on the caller's thread when the mirror answers (or
// when fail_waiting runs). No lock is held across a NATS call.
//
// A job waits for a worker at most max_queue_wait and then completes as failed without asking
// NATS (a create with an error, a read as "no such session"): with the servers unreachable each
// call takes the client's whole key-value time-out, and the queue would drain far slower than
// clients wait.
class KvAccountSessions final : public AccountSessionStore {
 public:
  // The limits of every store, and how this one reaches NATS.
  struct Options : AccountSessionLimits {
    int replicas = 3;
    std::size_t workers = 4;
    Duration max_queue_wait = std::chrono::seconds(5);
    std::string bucket = "corvane_account_sessions";
    std::string code_bucket = "corvane_login_codes";
    // The time that callers pass as now; entries seen in the watch are placed on it.
    std::function<TimePoint()> clock = [] { return Clock::now(); };
    // The wall clock a login code's age is measured with (the server stamps its writes with
    // its own; the nodes' steady clocks are not comparable).
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
      return std::chrono::system_clock::now();
    };
  };

  // Binds (or creates) the bucket and returns once its mirror is loaded.
  static Result<std::unique_ptr<KvAccountSessions>> open(const NatsClient& client, Options options);
  ~KvAccountSessions() override;
  KvAccountSessions(const KvAccountSessions&) = delete;
  KvAccountSessions& operator=(const KvAccountSessions&) = delete;

  void create(const std::string& username, TimePoint now, Created done) override;
  void user_of(std::string_view id, TimePoint now, Found done) override;
  void issue_login_code(const std::string& username, TimePoint now, Created done) override;
  void redeem_login_code(std::string_view code, TimePoint now, Found done) override;
  bool issues_login_codes() const override { return codes_ != nullptr; }
  void sweep(TimePoint now) override;

  // The node cannot reach the cluster: every job still waiting for a worker completes as
  // failed now, on the calling thread. Jobs on a worker end within the key-value time-out.
  void fail_waiting();

 private:
  struct Entry {
    std::string owner;  // the user name
    std::uint64_t revision = 0;
    TimePoint stored{};  // when the bucket wrote it, on the callers' clock
  };
  // Keys ended lately (a user's oldest session making room), with the revision that ended
  // them: a read-through that raced with the end must not bring the session back. Kept for
  // the bucket's TTL.
  struct Removed {
    std::uint64_t revision = 0;
    TimePoint at{};
  };
  using Job = std::function<void()>;
  // A job as the queue holds it: fail completes it without NATS (called at most once, instead
  // of run).
  struct Queued {
    Job run;
    Job fail;
    std::chrono::steady_clock::time_point since;
  };

  explicit KvAccountSessions(Options options);
  Status bind(const NatsClient& client);
  void watch_loop();
  void work_loop();
  // Queues job for a worker; an optional job is dropped (false, fail not called) when too
  // many wait.
  bool post(Job job, Job fail, bool optional);
  // Where a write the server stored at created falls on the callers' clock.
  TimePoint on_clock(std::chrono::system_clock::time_point created) const;

  // With mutex_ held.
  void put_entry(const std::string& key, Entry entry);
  void erase_entry(const std::string& key, std::uint64_t revision, TimePoint now);
  // Drops an entry from the mirror and from its owner's keys.
  using Entries = std::unordered_map<std::string, Entry>;
  void forget(Entries::iterator it);
  const Entry* live(const std::string& key, TimePoint now) const;
  void sweep_locked(TimePoint now);

  Options options_;
  std::unique_ptr<KvBucket> bucket_;
  std::unique_ptr<KvWatch> watch_;
  // No mirror; used by the workers only. Null when the bucket could not be opened (a NATS
  // configuration that does not allow it yet): the node then issues no codes.
  std::unique_ptr<KvBucket> codes_;
  Duration ttl_{};  // the bucket's own
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool caught_up_ = false;
  Entries entries_;                                                            // by key
  std::unordered_map<std::string, std::unordered_set<std::string>> by_owner_;  // owner -> keys
  std::unordered_map<std::string, Removed> removed_;
  std::deque<Queued> jobs_;
  std::thread watcher_;
  std::vector<std::thread> workers_;
};

// The bucket key of a session identifier.
std::string session_key(std::string_view id);
// The bucket key of a login code.
std::string login_code_key(std::string_view code);

}  // namespace corvane::relay::cluster
