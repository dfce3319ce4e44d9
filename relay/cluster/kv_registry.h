#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "relay/cluster/nats_client.h"
#include "relay/device_registry.h"

namespace corvane::relay::cluster {

// DeviceRegistry over a replicated JetStream key-value bucket, shared by every relay node.
// Each node holds the whole registry in memory, fed by a watch of the bucket, so lookups never
// wait on the network; a registration made on another node appears once its watch event
// arrives. Keys name a device by the SHA-256 of its user name, never the name itself; tokens
// are stored as SHA-256 hashes only.
//
// Threads: a writer thread stores registrations (a quorum write, off the io threads) and calls
// done from there; a watch thread applies the bucket's changes. Members are safe from any
// thread.
class KvDeviceRegistry final : public DeviceRegistry {
 public:
  // Binds (or creates) the bucket and returns once every stored registration is loaded.
  static Result<std::unique_ptr<KvDeviceRegistry>> open(const NatsClient& client,
                                                        const KvBucketConfig& config);
  ~KvDeviceRegistry() override;

  void register_device(std::string device_id,
                       std::function<void(Result<NewRegistration>)> done) override;
  std::optional<Registration> find_by_token(std::string_view token) const override;
  std::optional<Registration> find_by_username(std::string_view username) const override;
  void remember_tools(std::string_view username, std::string result_json) override;
  std::optional<std::string> last_tools(std::string_view username) const override;
  std::size_t size() const override;

 private:
  KvDeviceRegistry(std::unique_ptr<KvBucket> bucket, std::unique_ptr<KvWatch> watch);
  void watch_loop();
  void write_loop();
  Result<NewRegistration> store_new(const std::string& device_id);
  void apply_put(const std::string& key, const std::string& value);
  void apply_removed(const std::string& key);

  std::unique_ptr<KvBucket> bucket_;
  std::unique_ptr<KvWatch> watch_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool caught_up_ = false;
  bool stopping_ = false;
  std::unordered_map<std::string, Registration> by_username_;
  std::unordered_map<std::string, std::string> username_by_hash_;  // token hash -> user name
  std::unordered_map<std::string, std::string> username_by_key_;   // bucket key -> user name
  std::unordered_map<std::string, std::string> tools_;
  std::deque<std::pair<std::string, std::function<void(Result<NewRegistration>)>>> pending_;

  std::thread watcher_;
  std::thread writer_;
};

// The bucket key of a user name.
std::string registration_key(std::string_view username);

}  // namespace corvane::relay::cluster
