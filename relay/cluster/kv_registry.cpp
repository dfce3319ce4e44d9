#include "relay/cluster/kv_registry.h"

#include <chrono>

#include "common/json.h"
#include "common/timestamp.h"
#include "relay/ops/log.h"
#include "relay/text_util.h"

namespace corvane::relay::cluster {

namespace {

constexpr auto kLoadTimeout = std::chrono::seconds(30);
// How long a device signing in with a token the mirror does not know waits for the mirror to
// catch up with the bucket; and how many such devices wait at once (unknown tokens cost a
// request to the bucket each, so they are bounded).
constexpr auto kCatchUpWait = std::chrono::seconds(3);
constexpr std::size_t kMaxLookups = 256;
// Longer than this waiting for the writer, a registration fails unasked: its device has given
// up on the answer, or is about to.
constexpr auto kMaxWriteWait = std::chrono::seconds(5);
constexpr const char* kNotAsked = "NATS: the cluster did not answer in time";

std::optional<Registration> parse_registration(const std::string& value) {
  auto parsed = parse_json_strict(value);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Registration r;
  for (auto [key, field] :
       {std::pair{"username", &r.username}, std::pair{"token_sha256", &r.token_sha256},
        std::pair{"plan", &r.plan}, std::pair{"device_id", &r.device_id},
        std::pair{"created", &r.created}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (!is_dns_label(r.username) || r.token_sha256.size() != 64) return std::nullopt;
  return r;
}

}  // namespace

std::string registration_key(std::string_view username) { return "u." + sha256_hex(username); }
std::string tools_key(std::string_view username) { return "t." + sha256_hex(username); }

Result<std::unique_ptr<KvDeviceRegistry>> KvDeviceRegistry::open(const NatsClient& client,
                                                                 const KvBucketConfig& config,
                                                                 Revoked on_revoked) {
  auto bucket = KvBucket::open(client, config);
  if (!bucket) return make_error(bucket.error());
  auto watch = (*bucket)->watch_all();
  if (!watch) return make_error(watch.error());
  std::unique_ptr<KvDeviceRegistry> registry(new KvDeviceRegistry(
      std::move(bucket.value()), std::move(watch.value()), std::move(on_revoked)));
  std::unique_lock lock(registry->mutex_);
  if (!registry->changed_.wait_for(lock, kLoadTimeout, [&] { return registry->caught_up_; })) {
    lock.unlock();
    return make_error("NATS: the registrations did not load in time");
  }
  return registry;
}

KvDeviceRegistry::KvDeviceRegistry(std::unique_ptr<KvBucket> bucket, std::unique_ptr<KvWatch> watch,
                                   Revoked on_revoked)
    : bucket_(std::move(bucket)), watch_(std::move(watch)), on_revoked_(std::move(on_revoked)) {
  watcher_ = std::thread([this] { watch_loop(); });
  writer_ = std::thread([this] { write_loop(); });
  lookup_ = std::thread([this] { lookup_loop(); });
}

KvDeviceRegistry::~KvDeviceRegistry() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  watch_->stop();
  watcher_.join();
  writer_.join();
  lookup_.join();
}

void KvDeviceRegistry::watch_loop() {
  const auto stopped = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  while (auto event = watch_->next_until(std::chrono::milliseconds(500), stopped)) {
    switch (event->kind) {
      case KvEvent::Kind::caught_up: {
        std::lock_guard lock(mutex_);
        caught_up_ = true;
        changed_.notify_all();
        break;
      }
      case KvEvent::Kind::put:
        apply_put(event->key, event->value, event->revision);
        break;
      case KvEvent::Kind::removed:
        apply_removed(event->key, event->revision);
        break;
    }
  }
}

void KvDeviceRegistry::applied(std::uint64_t revision) {
  if (revision > applied_revision_) {
    applied_revision_ = revision;
    changed_.notify_all();
  }
}

void KvDeviceRegistry::apply_put(const std::string& key, const std::string& value,
                                 std::uint64_t revision) {
  std::optional<Registration> r;
  std::string digest;
  if (key.starts_with("u.")) r = parse_registration(value);
  if (key.starts_with("t.")) digest = ToolLists::digest(value);
  std::lock_guard lock(mutex_);
  applied(revision);
  if (key.starts_with("t.")) {
    // Registrations come first in the bucket's history: the user is known by now. Only the
    // digest is kept, so that this node writes the device's list again when it differs from
    // what another node stored.
    auto user = username_by_key_.find("u." + key.substr(2));
    if (user != username_by_key_.end()) tool_lists_.stored(user->second, digest);
    return;
  }
  if (r) hold(key, std::move(*r));
}

void KvDeviceRegistry::hold(const std::string& key, Registration r) {
  if (registration_key(r.username) != key) return;
  username_by_hash_[r.token_sha256] = r.username;
  username_by_key_[key] = r.username;
  by_username_[r.username] = std::move(r);
}

void KvDeviceRegistry::apply_removed(const std::string& key, std::uint64_t revision) {
  std::string revoked;
  {
    std::lock_guard lock(mutex_);
    applied(revision);
    auto it = username_by_key_.find(key);
    if (it == username_by_key_.end()) return;
    if (auto r = by_username_.find(it->second); r != by_username_.end()) {
      username_by_hash_.erase(r->second.token_sha256);
      tool_lists_.forget(r->first);
      by_username_.erase(r);
    }
    revoked = it->second;
    username_by_key_.erase(it);
  }
  std::lock_guard notify(notify_mutex_);
  if (notify_ && on_revoked_) on_revoked_(revoked);
}

void KvDeviceRegistry::stop_notifications() {
  std::lock_guard notify(notify_mutex_);
  notify_ = false;
}

Status revoke_registration(const NatsClient& client, const KvBucketConfig& config,
                           std::string_view username) {
  auto bucket = KvBucket::open(client, config);
  if (!bucket) return make_error(bucket.error());
  const std::string key = registration_key(username);
  auto existing = (*bucket)->get(key);
  if (!existing) return make_error(existing.error());
  if (!existing->has_value()) return make_error("no such user");
  if (auto removed = (*bucket)->remove(key); !removed) return removed;
  // The device's tool list goes with it; one left behind would serve nobody.
  (void)(*bucket)->remove(tools_key(username));
  return Ok{};
}

void KvDeviceRegistry::write_loop() {
  for (;;) {
    std::optional<Pending> job;
    std::unordered_map<std::string, std::optional<std::string>> tools;
    std::deque<std::pair<std::string, FoundTools>> reads;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopping_ || !pending_.empty() || !tools_to_write_.empty() || !tool_reads_.empty();
      });
      if (!pending_.empty()) {
        job = std::move(pending_.front());
        pending_.pop_front();
      } else if (!tools_to_write_.empty() || !tool_reads_.empty()) {
        tools.swap(tools_to_write_);
        reads.swap(tool_reads_);
      } else {
        return;
      }
    }
    if (job) {
      if (std::chrono::steady_clock::now() - job->since > kMaxWriteWait) {
        job->done(make_error(kNotAsked));
      } else {
        job->done(store_new(job->device_id));
      }
    }
    // Not waited for by anyone: a list lost with a failed write leaves the older one served.
    for (const auto& [username, json] : tools) {
      if (json) {
        (void)bucket_->put(tools_key(username), *json);
      } else {
        (void)bucket_->remove(tools_key(username));
      }
    }
    // A list that cannot be read is as good as none: the client sees the device offline.
    for (auto& [username, done] : reads) {
      auto list = bucket_->get(tools_key(username));
      done(list ? std::move(*list) : std::nullopt);
    }
  }
}

void KvDeviceRegistry::lookup_loop() {
  for (;;) {
    Lookup job;
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !lookups_.empty(); });
      if (lookups_.empty()) return;
      job = std::move(lookups_.front());
      lookups_.pop_front();
      stopping = stopping_;
    }
    if (stopping) {
      job.done(std::nullopt);
      continue;
    }
    // The registration was stored with quorum before its device learned the token, so once
    // the mirror holds the bucket's latest revision it holds that registration too.
    if (auto last = bucket_->last_revision()) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kCatchUpWait,
                        [&] { return stopping_ || applied_revision_ >= *last; });
    }
    if (!job.by_name) {
      job.done(find_by_token(job.key));
      continue;
    }
    auto found = find_by_username(job.key);
    if (!found) {
      // The mirror's watch may be far behind (its consumer was on a NATS server that went
      // away and is made again): a name is a key of its own, read from the bucket itself and
      // held until the watch brings it (the revision the mirror has caught up to stays). Held
      // only while the watch has not passed that revision: had it, the name was removed since.
      const std::string key = registration_key(job.key);
      if (auto entry = bucket_->get_entry(key); entry && entry->has_value()) {
        auto r = parse_registration((*entry)->value);
        std::lock_guard lock(mutex_);
        if (r && r->username == job.key && applied_revision_ < (*entry)->revision) {
          hold(key, *r);
          found = std::move(r);
        }
      }
    }
    job.done(std::move(found));
  }
}

Result<NewRegistration> KvDeviceRegistry::store_new(const std::string& device_id) {
  auto token = random_token();
  if (!token) return make_error(token.error());
  Registration r;
  r.token_sha256 = sha256_hex(*token);
  r.plan = "free";
  r.device_id = device_id;
  r.created = format_timestamp(std::chrono::system_clock::now());
  // Create-once: two nodes that draw the same user name cannot both have it.
  for (;;) {
    auto name = random_username();
    if (!name) return make_error(name.error());
    r.username = *name;
    const Json doc{{"username", r.username},
                   {"token_sha256", r.token_sha256},
                   {"plan", r.plan},
                   {"device_id", r.device_id},
                   {"created", r.created}};
    auto stored = bucket_->create(registration_key(r.username), dump_compact(doc));
    if (stored) break;
    if (stored.error() != "exists") return make_error(stored.error());
  }
  // Known here at once, before this node's own watch event arrives.
  std::lock_guard lock(mutex_);
  username_by_hash_[r.token_sha256] = r.username;
  username_by_key_[registration_key(r.username)] = r.username;
  by_username_[r.username] = r;
  return NewRegistration{r.username, *token, r.plan};
}

void KvDeviceRegistry::register_device(std::string device_id,
                                       std::function<void(Result<NewRegistration>)> done) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(
        Pending{std::move(device_id), std::move(done), std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
}

void KvDeviceRegistry::fail_waiting() {
  std::deque<Pending> registrations;
  std::deque<Lookup> lookups;
  std::deque<std::pair<std::string, FoundTools>> reads;
  {
    std::lock_guard lock(mutex_);
    registrations.swap(pending_);
    lookups.swap(lookups_);
    reads.swap(tool_reads_);
  }
  for (auto& r : registrations) r.done(make_error(kNotAsked));
  for (auto& l : lookups) l.done(std::nullopt);
  for (auto& read : reads) read.second(std::nullopt);
}

std::optional<Registration> KvDeviceRegistry::find_by_token(std::string_view token) const {
  if (!is_token_text(token)) return std::nullopt;
  const std::string hash = sha256_hex(token);
  std::lock_guard lock(mutex_);
  auto name = username_by_hash_.find(hash);
  if (name == username_by_hash_.end()) return std::nullopt;
  return by_username_.at(name->second);
}

std::optional<Registration> KvDeviceRegistry::find_by_username(std::string_view username) const {
  if (!is_dns_label(username)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = by_username_.find(std::string(username));
  if (it == by_username_.end()) return std::nullopt;
  return it->second;
}

void KvDeviceRegistry::find_device_token(std::string_view token, FoundRegistration done) {
  if (auto r = find_by_token(token); r || !is_token_text(token)) {
    done(std::move(r));
    return;
  }
  look_up(Lookup{std::string(token), false, std::move(done)});
}

void KvDeviceRegistry::find_device_name(std::string_view username, FoundRegistration done) {
  if (auto r = find_by_username(username); r || !is_dns_label(username)) {
    done(std::move(r));
    return;
  }
  look_up(Lookup{std::string(username), true, std::move(done)});
}

void KvDeviceRegistry::look_up(Lookup lookup) {
  {
    std::unique_lock lock(mutex_);
    if (lookups_.size() < kMaxLookups) {
      lookups_.push_back(std::move(lookup));
      lock.unlock();
      changed_.notify_all();
      return;
    }
  }
  lookup.done(std::nullopt);
}

void KvDeviceRegistry::remember_tools(std::string_view username, std::string result_json) {
  std::string name(username);
  std::string digest = ToolLists::digest(result_json);
  const std::size_t size = result_json.size();
  ToolLists::Change change{};
  {
    std::lock_guard lock(mutex_);
    if (!by_username_.count(name)) return;
    // Each tools/list answer comes here; the bucket is written only when the list changed.
    change = tool_lists_.remember(name, size, std::move(digest));
    if (change == ToolLists::Change::kSame) return;
    if (change == ToolLists::Change::kNew) {
      tools_to_write_[name] = std::move(result_json);
    } else {
      tools_to_write_[name] = std::nullopt;
    }
  }
  changed_.notify_all();
  if (change == ToolLists::Change::kTooLarge) {
    log_line(tool_lists_.refusal(name, size));
  }
}

void KvDeviceRegistry::last_tools(std::string_view username, FoundTools done) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      tool_reads_.emplace_back(std::string(username), std::move(done));
      done = nullptr;
    }
  }
  if (done) {
    done(std::nullopt);
    return;
  }
  changed_.notify_all();
}

std::size_t KvDeviceRegistry::size() const {
  std::lock_guard lock(mutex_);
  return by_username_.size();
}

}  // namespace corvane::relay::cluster
