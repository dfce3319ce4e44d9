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
#include <thread>
#include <unordered_map>
#include <utility>

#include "relay/cluster/nats_client.h"
#include "relay/cluster/subjects.h"
#include "relay/storage/device_registry.h"
#include "relay/storage/tool_lists.h"

namespace corvane::relay::cluster {

// The largest tool list a cluster stores: a value must fit in one NATS message (the bucket's
// value limit, set by the server, leaves room for the key and headers).
inline constexpr std::size_t kMaxSharedTools = std::size_t{512} * 1024;

// DeviceRegistry over a replicated JetStream key-value bucket, shared by every relay node.
// Each node holds the whole registry in memory, fed by a watch of the bucket, so lookups never
// wait on the network; a registration made on another node appears once its watch event
// arrives. Keys name a device by the SHA-256 of its user name, never the name itself; tokens
// are stored as SHA-256 hashes only.
//
// The device's last tools/list result is kept in the same bucket (key t.<sha256(user)>), written
// only when it changed, so that every node serves it while the device is offline. It is read
// from the bucket when asked; the mirror holds only its digest. A list that does not fit in one
// NATS message (kMaxSharedTools) is not stored.
//
// Threads: a writer thread stores registrations (a quorum write, off the io threads) and calls
// done from there, and writes tool lists; a watch thread applies the bucket's changes; a lookup
// thread answers find_device_token and find_device_name for what the mirror does not know. Members
// are safe from any thread. A registration waits for the writer a few seconds at most, then fails
// without asking NATS: with the servers unreachable each write takes the client's key-value
// time-out.
class KvDeviceRegistry final : public DeviceRegistry {
 public:
  // Called on the watch thread, after the registration is gone from memory, for each user
  // whose registration left the bucket (revoked on any node); must not wait on the registry.
  using Revoked = std::function<void(const std::string& username)>;

  // Binds (or creates) the bucket and returns once every stored registration is loaded.
  static Result<std::unique_ptr<KvDeviceRegistry>> open(const NatsClient& client,
                                                        const KvBucketConfig& config,
                                                        Revoked on_revoked = {});
  ~KvDeviceRegistry() override;

  void register_device(std::string device_id,
                       std::function<void(Result<NewRegistration>)> done) override;
  std::optional<Registration> find_by_token(std::string_view token) const override;
  std::optional<Registration> find_by_username(std::string_view username) const override;
  // A token the mirror does not know is looked for again once the mirror has caught up with
  // the bucket's latest write (asked of the bucket once), for at most a few seconds.
  void find_device_token(std::string_view token, FoundRegistration done) override;
  // The same for a user name the mirror does not know (a client of an endpoint registered a
  // moment ago on another node).
  void find_device_name(std::string_view username, FoundRegistration done) override;
  void remember_tools(std::string_view username, std::string result_json) override;
  // Read from the bucket on the writer thread, after this node's writes queued before it; done
  // is called there (with nothing once the node is cut off: fail_waiting).
  void last_tools(std::string_view username, FoundTools done) override;
  std::size_t size() const override;
  void stop_notifications() override;

  // The node cannot reach the cluster: registrations waiting for the writer fail and waiting
  // lookups find nothing, now, on the calling thread (a write under way ends within the
  // key-value time-out).
  void fail_waiting();

 private:
  struct Pending {
    std::string device_id;
    std::function<void(Result<NewRegistration>)> done;
    std::chrono::steady_clock::time_point since;
  };

  KvDeviceRegistry(std::unique_ptr<KvBucket> bucket, std::unique_ptr<KvWatch> watch,
                   Revoked on_revoked);
  void watch_loop();
  void write_loop();
  void lookup_loop();
  struct Lookup;
  // Queues a lookup for the lookup thread, or answers nothing at once when too many wait.
  void look_up(Lookup lookup);
  Result<NewRegistration> store_new(const std::string& device_id);
  void apply_put(const std::string& key, const std::string& value, std::uint64_t revision);
  void apply_removed(const std::string& key, std::uint64_t revision);
  // With mutex_ held.
  void applied(std::uint64_t revision);
  // With mutex_ held: r, stored under key, is in the mirror.
  void hold(const std::string& key, Registration r);

  std::unique_ptr<KvBucket> bucket_;
  std::unique_ptr<KvWatch> watch_;
  Revoked on_revoked_;
  std::mutex notify_mutex_;  // held while on_revoked_ runs
  bool notify_ = true;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool caught_up_ = false;
  bool stopping_ = false;
  std::unordered_map<std::string, Registration> by_username_;
  std::unordered_map<std::string, std::string> username_by_hash_;  // token hash -> user name
  std::unordered_map<std::string, std::string> username_by_key_;   // bucket key -> user name
  ToolLists tool_lists_{kMaxSharedTools};
  std::deque<Pending> pending_;
  // user name -> result JSON, or nothing to remove the stored list
  std::unordered_map<std::string, std::optional<std::string>> tools_to_write_;
  std::deque<std::pair<std::string, FoundTools>> tool_reads_;
  struct Lookup {
    std::string key;  // a token, or a user name
    bool by_name = false;
    FoundRegistration done;
  };
  std::deque<Lookup> lookups_;
  std::uint64_t applied_revision_ = 0;  // the latest bucket revision the mirror holds

  std::thread watcher_;
  std::thread writer_;
  std::thread lookup_;
};

// Removes the registration of username from the bucket: its token stops working, and every
// node ends the device's session once its watch sees the removal. Errors when there is no
// such user.
Status revoke_registration(const NatsClient& client, const KvBucketConfig& config,
                           std::string_view username);

// The bucket keys of a user name's registration and of its device's last tool list.
std::string registration_key(std::string_view username);
std::string tools_key(std::string_view username);

}  // namespace corvane::relay::cluster
