#include "relay/cluster/kv_account_sessions.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>

#include "common/json.h"
#include "relay/text_util.h"

namespace corvane::relay::cluster {

namespace {

constexpr auto kLoadTimeout = std::chrono::seconds(30);
constexpr auto kWatchPoll = std::chrono::milliseconds(500);
// Sessions the mirror does not know are read from the bucket by the workers; beyond this many
// waiting jobs such a session counts as signed out (made-up identifiers cost a read each).
constexpr std::size_t kMaxQueuedJobs = 4096;
constexpr std::uint64_t kRemovedHere = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kNotAsked = "NATS: the cluster did not answer in time";

std::string value_for(std::string_view owner) { return dump_compact(Json{{"owner", owner}}); }

std::optional<std::string> owner_in(const std::string& value) {
  auto parsed = parse_json_strict(value);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("owner");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string session_key(std::string_view id) { return "s." + sha256_hex(id); }

std::string login_code_key(std::string_view code) { return "c." + sha256_hex(code); }

KvAccountSessions::KvAccountSessions(Options options) : options_(std::move(options)) {
  options_.max_per_user = std::max<std::size_t>(options_.max_per_user, 1);
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.workers, 1); ++i) {
    workers_.emplace_back([this] { work_loop(); });
  }
}

Result<std::unique_ptr<KvAccountSessions>> KvAccountSessions::open(const NatsClient& client,
                                                                   Options options) {
  std::unique_ptr<KvAccountSessions> store(new KvAccountSessions(std::move(options)));
  if (auto s = store->bind(client); !s) return make_error(s.error());
  const Options& o = store->options_;
  auto codes = KvBucket::open(
      client, KvBucketConfig{o.code_bucket, o.replicas,
                             std::chrono::ceil<std::chrono::seconds>(kLoginCodeLifetime)});
  if (codes) {
    store->codes_ = std::move(codes.value());
  } else {
    std::cerr << "corvane-relay: no login codes for the account page: bucket " << o.code_bucket
              << ": " << codes.error() << "\n";
  }
  std::unique_lock lock(store->mutex_);
  bool loaded = store->changed_.wait_for(lock, kLoadTimeout, [&] { return store->caught_up_; });
  lock.unlock();
  if (!loaded) return make_error("NATS: the sessions did not load in time");
  return store;
}

Status KvAccountSessions::bind(const NatsClient& client) {
  auto lifetime = std::chrono::ceil<std::chrono::seconds>(options_.lifetime);
  auto bucket =
      KvBucket::open(client, KvBucketConfig{options_.bucket, options_.replicas, lifetime});
  if (!bucket) return make_error(bucket.error());
  // A bucket made earlier keeps the lifetime it was made with; the mirror follows the bucket.
  auto ttl = (*bucket)->ttl();
  if (!ttl) return make_error(ttl.error());
  ttl_ = ttl->count() > 0 ? Duration(*ttl) : Duration(lifetime);
  auto watch = (*bucket)->watch_all();
  if (!watch) return make_error(watch.error());
  bucket_ = std::move(bucket.value());
  watch_ = std::move(watch.value());
  watcher_ = std::thread([this] { watch_loop(); });
  return Ok{};
}

KvAccountSessions::~KvAccountSessions() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (watch_) watch_->stop();
  if (watcher_.joinable()) watcher_.join();
  // Workers finish what is queued: every done is still called once.
  for (auto& w : workers_) w.join();
}

void KvAccountSessions::watch_loop() {
  const auto stopped = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  while (auto event = watch_->next_until(kWatchPoll, stopped)) {
    const KvEvent& e = *event;
    std::lock_guard lock(mutex_);
    switch (e.kind) {
      case KvEvent::Kind::caught_up:
        caught_up_ = true;
        changed_.notify_all();
        break;
      case KvEvent::Kind::put:
        if (auto owner = owner_in(e.value)) {
          put_entry(e.key, Entry{*owner, e.revision, on_clock(e.created)});
        }
        break;
      case KvEvent::Kind::removed:
        erase_entry(e.key, e.revision, options_.clock());
        break;
    }
  }
}

TimePoint KvAccountSessions::on_clock(std::chrono::system_clock::time_point created) const {
  auto age = std::chrono::system_clock::now() - created;
  if (age < age.zero()) age = age.zero();
  return options_.clock() - std::chrono::duration_cast<Duration>(age);
}

void KvAccountSessions::work_loop() {
  for (;;) {
    Queued job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Its caller has given up on it by now, or soon will: the worker is better spent on what
    // came later.
    if (std::chrono::steady_clock::now() - job.since > options_.max_queue_wait) {
      job.fail();
      continue;
    }
    job.run();
  }
}

bool KvAccountSessions::post(Job job, Job fail, bool optional) {
  {
    std::lock_guard lock(mutex_);
    if (optional && jobs_.size() >= kMaxQueuedJobs) return false;
    jobs_.push_back(Queued{std::move(job), std::move(fail), std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
  return true;
}

void KvAccountSessions::fail_waiting() {
  std::deque<Queued> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(jobs_);
  }
  for (auto& job : waiting) job.fail();
}

void KvAccountSessions::put_entry(const std::string& key, Entry entry) {
  if (auto gone = removed_.find(key);
      gone != removed_.end() && gone->second.revision >= entry.revision) {
    return;
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    if (it->second.revision >= entry.revision) return;
    if (it->second.owner != entry.owner) {
      by_owner_[it->second.owner].erase(key);
      by_owner_[entry.owner].insert(key);
    }
    it->second = std::move(entry);
    return;
  }
  by_owner_[entry.owner].insert(key);
  entries_.emplace(key, std::move(entry));
}

void KvAccountSessions::erase_entry(const std::string& key, std::uint64_t revision, TimePoint now) {
  auto& gone = removed_[key];
  gone.revision = std::max(gone.revision, revision);
  gone.at = now;
  if (auto it = entries_.find(key); it != entries_.end()) forget(it);
}

void KvAccountSessions::forget(Entries::iterator it) {
  if (auto owner = by_owner_.find(it->second.owner); owner != by_owner_.end()) {
    owner->second.erase(it->first);
    if (owner->second.empty()) by_owner_.erase(owner);
  }
  entries_.erase(it);
}

const KvAccountSessions::Entry* KvAccountSessions::live(const std::string& key,
                                                        TimePoint now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.stored + ttl_) return nullptr;
  return &it->second;
}

void KvAccountSessions::create(const std::string& username, TimePoint now, Created done) {
  std::optional<std::string> evict;
  {
    std::unique_lock lock(mutex_);
    // The user's own oldest session makes room; no other user's ever does.
    if (auto mine = by_owner_.find(username); mine != by_owner_.end()) {
      std::size_t alive = 0;
      const Entry* oldest = nullptr;
      for (const auto& key : mine->second) {
        const Entry* entry = live(key, now);
        if (entry == nullptr) continue;
        ++alive;
        if (oldest == nullptr || entry->stored < oldest->stored) {
          oldest = entry;
          evict = key;
        }
      }
      if (alive < options_.max_per_user) evict.reset();
    }
    if (entries_.size() >= options_.max_sessions) sweep_locked(now);
    if (entries_.size() >= options_.max_sessions) {
      lock.unlock();
      done(make_error("too many sessions"));
      return;
    }
  }
  auto shared = std::make_shared<Created>(std::move(done));
  post(
      [this, username, now, evict = std::move(evict), shared] {
        if (evict && bucket_->remove(*evict)) {
          std::lock_guard lock(mutex_);
          erase_entry(*evict, kRemovedHere, now);
        }
        const std::string value = value_for(username);
        for (;;) {
          auto id = random_session_id();
          if (!id) {
            (*shared)(make_error(id.error()));
            return;
          }
          std::string key = session_key(*id);
          auto stored = bucket_->create(key, value);
          if (stored) {
            {
              std::lock_guard lock(mutex_);
              put_entry(key, Entry{username, *stored, now});
            }
            (*shared)(std::move(*id));
            return;
          }
          if (stored.error() != "exists") {
            (*shared)(make_error(stored.error()));
            return;
          }
        }
      },
      [shared] { (*shared)(make_error(kNotAsked)); }, false);
}

void KvAccountSessions::user_of(std::string_view id, TimePoint now, Found done) {
  std::string key = session_key(id);
  {
    std::unique_lock lock(mutex_);
    if (const Entry* entry = live(key, now)) {
      std::string owner = entry->owner;
      lock.unlock();
      done(std::move(owner));
      return;
    }
    // Known to this mirror and over: no need to ask.
    if (entries_.count(key) != 0 || removed_.count(key) != 0) {
      lock.unlock();
      done(std::nullopt);
      return;
    }
  }
  // Not seen yet: made a moment ago on another node, or never made. One read decides; an
  // unread one counts as signed out.
  auto shared = std::make_shared<Found>(std::move(done));
  bool queued = post(
      [this, key = std::move(key), now, shared] {
        auto got = bucket_->get_entry(key);
        std::optional<std::string> owner;
        if (got && got->has_value()) owner = owner_in((*got)->value);
        if (!owner) {
          (*shared)(std::nullopt);
          return;
        }
        std::unique_lock lock(mutex_);
        put_entry(key, Entry{*owner, (*got)->revision, on_clock((*got)->created)});
        const Entry* entry = live(key, now);
        std::optional<std::string> found;
        if (entry != nullptr) found = entry->owner;
        lock.unlock();
        (*shared)(std::move(found));
      },
      [shared] { (*shared)(std::nullopt); }, true);
  if (!queued) (*shared)(std::nullopt);
}

void KvAccountSessions::issue_login_code(const std::string& username, TimePoint /*now*/,
                                         Created done) {
  auto shared = std::make_shared<Created>(std::move(done));
  post(
      [this, value = value_for(username), shared] {
        for (;;) {
          auto code = random_token();
          if (!code) {
            (*shared)(make_error(code.error()));
            return;
          }
          auto stored = codes_->create(login_code_key(*code), value);
          if (stored) {
            (*shared)(std::move(*code));
            return;
          }
          if (stored.error() != "exists") {
            (*shared)(make_error(stored.error()));
            return;
          }
        }
      },
      [shared] { (*shared)(make_error(kNotAsked)); }, false);
}

void KvAccountSessions::redeem_login_code(std::string_view code, TimePoint /*now*/, Found done) {
  auto shared = std::make_shared<Found>(std::move(done));
  bool queued = post(
      [this, key = login_code_key(code), shared] {
        auto got = codes_->get_entry(key);
        std::optional<std::string> owner;
        if (got && got->has_value()) owner = owner_in((*got)->value);
        // A spent code holds no owner.
        if (!owner || options_.wall_clock() - (*got)->created >= kLoginCodeLifetime) {
          (*shared)(std::nullopt);
          return;
        }
        // Only the write that follows the revision read here succeeds: of two redemptions at
        // once, on any nodes, one wins.
        if (!codes_->update(key, R"({"spent":true})", (*got)->revision)) {
          (*shared)(std::nullopt);
          return;
        }
        (*shared)(std::move(owner));
      },
      [shared] { (*shared)(std::nullopt); }, true);
  if (!queued) (*shared)(std::nullopt);
}

void KvAccountSessions::sweep_locked(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now >= it->second.stored + ttl_) forget(it);
    it = next;
  }
  std::erase_if(removed_, [&](const auto& r) { return now >= r.second.at + ttl_; });
}

void KvAccountSessions::sweep(TimePoint now) {
  std::lock_guard lock(mutex_);
  sweep_locked(now);
}

}  // namespace corvane::relay::cluster
