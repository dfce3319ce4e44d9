#include "relay/cluster/kv_revocations.h"

#include <charconv>

#include "relay/text_util.h"

namespace corvane::relay::cluster {
namespace {

constexpr auto kLoadTimeout = std::chrono::seconds(30);
constexpr auto kWatchPoll = std::chrono::milliseconds(500);
constexpr std::size_t kMaxQueued = 4096;
constexpr const char* kKeyBucket = "corvane_relay_keys";
constexpr const char* kSessionKeyName = "mcp-session-hmac";

std::string key_of(std::string_view id) { return "r." + sha256_hex(id); }

// The value is the entry's end in Unix seconds, then the SHA-256 of the endpoint's user (which
// values of an earlier version lack).
struct Value {
  WallClock::time_point until;
  std::string endpoint;
};

std::optional<Value> value_in(std::string_view value) {
  auto space = value.find(' ');
  std::string_view digits = value.substr(0, space);
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  std::string endpoint;
  if (space != std::string_view::npos) endpoint = std::string(value.substr(space + 1));
  return Value{WallClock::time_point{std::chrono::seconds(seconds)}, std::move(endpoint)};
}

}  // namespace

Result<std::unique_ptr<KvRevocations>> KvRevocations::open(const NatsClient& client,
                                                           Options options) {
  std::unique_ptr<KvRevocations> list(new KvRevocations(std::move(options)));
  // An entry outlives the session it ends by a day: nodes' clocks differ a little.
  auto ttl =
      std::chrono::duration_cast<std::chrono::seconds>(kSessionLifetime + std::chrono::hours(24));
  auto bucket =
      KvBucket::open(client, KvBucketConfig{list->options_.bucket, list->options_.replicas, ttl});
  if (!bucket) return make_error(bucket.error());
  auto watch = (*bucket)->watch_all();
  if (!watch) return make_error(watch.error());
  list->bucket_ = std::move(bucket.value());
  list->watch_ = std::move(watch.value());
  list->watcher_ = std::thread([raw = list.get()] { raw->watch_loop(); });
  list->worker_ = std::thread([raw = list.get()] { raw->work_loop(); });
  std::unique_lock lock(list->mutex_);
  bool loaded = list->changed_.wait_for(lock, kLoadTimeout, [&] { return list->caught_up_; });
  lock.unlock();
  if (!loaded) return make_error("NATS: the ended sessions did not load in time");
  return list;
}

KvRevocations::~KvRevocations() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (watch_) watch_->stop();
  if (watcher_.joinable()) watcher_.join();
  // The worker finishes what is queued: every done is still called once.
  if (worker_.joinable()) worker_.join();
}

void KvRevocations::watch_loop() {
  const auto stopped = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  while (auto event = watch_->next_until(kWatchPoll, stopped)) {
    std::lock_guard lock(mutex_);
    switch (event->kind) {
      case KvEvent::Kind::caught_up:
        caught_up_ = true;
        changed_.notify_all();
        break;
      case KvEvent::Kind::put:
        if (auto value = value_in(event->value))
          ended_.add(event->key, value->endpoint, value->until);
        break;
      case KvEvent::Kind::removed:
        // Expired by the bucket's age limit; the session's own life is over by then.
        break;
    }
  }
}

void KvRevocations::work_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    store(job);
    lock.lock();
  }
}

void KvRevocations::store(Job& job) {
  // Its client has given up by now, or soon will.
  if (std::chrono::steady_clock::now() - job.since > options_.max_queue_wait) {
    job.done(make_error("NATS: the cluster did not answer in time"));
    return;
  }
  if (auto stored = bucket_->put(job.key, job.value); !stored) {
    job.done(make_error(stored.error()));
    return;
  }
  if (auto value = value_in(job.value)) {
    std::lock_guard lock(mutex_);
    ended_.add(job.key, value->endpoint, value->until);
  }
  job.done(Ok{});
}

void KvRevocations::revoke(std::string_view id, std::string_view username,
                           WallClock::time_point until, Stored done) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch());
  {
    std::unique_lock lock(mutex_);
    if (jobs_.size() >= kMaxQueued) {
      lock.unlock();
      done(make_error("NATS: too many sessions are being ended"));
      return;
    }
    // Swept here rather than on a timer: entries the bucket let expire leave no event.
    if (++since_sweep_ >= 1024) {
      since_sweep_ = 0;
      ended_.sweep(WallClock::now());
    }
    jobs_.push_back(Job{key_of(id), std::to_string(seconds.count()) + " " + sha256_hex(username),
                        std::move(done), std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
}

bool KvRevocations::revoked(std::string_view id, WallClock::time_point now) {
  std::string key = key_of(id);
  std::lock_guard lock(mutex_);
  return ended_.holds(key, now);
}

void KvRevocations::fail_waiting() {
  std::deque<Job> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(jobs_);
  }
  for (auto& job : waiting) job.done(make_error("NATS: the cluster cannot be reached"));
}

Result<std::string> shared_session_key(const NatsClient& client, int replicas) {
  auto bucket =
      KvBucket::open(client, KvBucketConfig{kKeyBucket, replicas, std::chrono::seconds(0)});
  if (!bucket) return make_error(bucket.error());
  auto fresh = random_bytes(kSessionKeySize);
  if (!fresh) return make_error(fresh.error());
  std::string hex = hex_encode(*fresh);
  // Whoever loses the race reads the winner's key.
  auto created = (*bucket)->create(kSessionKeyName, hex);
  if (created) return *fresh;
  auto stored = (*bucket)->get(kSessionKeyName);
  if (!stored) return make_error(stored.error());
  // Not made and not there: the create's own failure (a NATS user without this bucket).
  if (!*stored) return make_error(created.error());
  const std::string& text = **stored;
  if (text.size() != kSessionKeySize * 2)
    return make_error("NATS: the session key in " + std::string(kKeyBucket) + " is damaged");
  std::string key;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + i + 2)
      return make_error("NATS: the session key in " + std::string(kKeyBucket) + " is damaged");
    key.push_back(static_cast<char>(value));
  }
  return key;
}

}  // namespace corvane::relay::cluster
