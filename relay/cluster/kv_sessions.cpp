#include "relay/cluster/kv_sessions.h"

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
// waiting jobs such a session counts as unknown (made-up identifiers cost a read each).
constexpr std::size_t kMaxQueuedJobs = 4096;
// Account sessions of one user at once (one per browser that opened the page lately).
constexpr std::size_t kAccountSessionsPerUser = 4;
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

KvSessionStore::KvSessionStore(Options options) : options_(std::move(options)) {
  mcp_.max_per_user = std::max<std::size_t>(options_.max_sessions_per_user, 1);
  account_.max_per_user = kAccountSessionsPerUser;
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.workers, 1); ++i) {
    workers_.emplace_back([this] { work_loop(); });
  }
}

Result<std::unique_ptr<KvSessionStore>> KvSessionStore::open(const NatsClient& client,
                                                             Options options) {
  std::unique_ptr<KvSessionStore> store(new KvSessionStore(std::move(options)));
  const Options& o = store->options_;
  // A session used just before a refresh was due lives mcp_idle after that use.
  auto mcp_ttl = std::chrono::ceil<std::chrono::seconds>(o.mcp_idle + o.refresh_every);
  auto account_ttl = std::chrono::ceil<std::chrono::seconds>(o.account_lifetime);
  if (auto s = store->bind(store->mcp_, client, KvBucketConfig{o.mcp_bucket, o.replicas, mcp_ttl});
      !s) {
    return make_error(s.error());
  }
  if (auto s = store->bind(store->account_, client,
                           KvBucketConfig{o.account_bucket, o.replicas, account_ttl});
      !s) {
    return make_error(s.error());
  }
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
  bool loaded = store->changed_.wait_for(
      lock, kLoadTimeout, [&] { return store->mcp_.caught_up && store->account_.caught_up; });
  lock.unlock();
  if (!loaded) return make_error("NATS: the sessions did not load in time");
  return store;
}

Status KvSessionStore::bind(Kind& kind, const NatsClient& client, const KvBucketConfig& config) {
  auto bucket = KvBucket::open(client, config);
  if (!bucket) return make_error(bucket.error());
  // A bucket made earlier keeps the lifetime it was made with; the mirror follows the bucket.
  auto ttl = (*bucket)->ttl();
  if (!ttl) return make_error(ttl.error());
  kind.ttl = ttl->count() > 0 ? Duration(*ttl) : Duration(config.ttl);
  auto watch = (*bucket)->watch_all();
  if (!watch) return make_error(watch.error());
  kind.bucket = std::move(bucket.value());
  kind.watch = std::move(watch.value());
  kind.watcher = std::thread([this, &kind] { watch_loop(kind); });
  return Ok{};
}

KvSessionStore::~KvSessionStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (Kind* kind : {&mcp_, &account_}) {
    if (kind->watch) kind->watch->stop();
    if (kind->watcher.joinable()) kind->watcher.join();
  }
  // Workers finish what is queued: every done is still called once.
  for (auto& w : workers_) w.join();
}

void KvSessionStore::watch_loop(Kind& kind) {
  const auto stopped = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  while (auto event = kind.watch->next_until(kWatchPoll, stopped)) {
    const KvEvent& e = *event;
    std::lock_guard lock(mutex_);
    switch (e.kind) {
      case KvEvent::Kind::caught_up:
        kind.caught_up = true;
        changed_.notify_all();
        break;
      case KvEvent::Kind::put:
        if (auto owner = owner_in(e.value)) {
          put_entry(kind, e.key, Kind::Entry{*owner, e.revision, on_clock(e.created), false});
        }
        break;
      case KvEvent::Kind::removed:
        erase_entry(kind, e.key, e.revision, options_.clock());
        break;
    }
  }
}

TimePoint KvSessionStore::on_clock(std::chrono::system_clock::time_point created) const {
  auto age = std::chrono::system_clock::now() - created;
  if (age < age.zero()) age = age.zero();
  return options_.clock() - std::chrono::duration_cast<Duration>(age);
}

void KvSessionStore::work_loop() {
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
      if (job.fail) job.fail();
      continue;
    }
    job.run();
  }
}

bool KvSessionStore::post(Job job, Job fail, bool optional) {
  {
    std::lock_guard lock(mutex_);
    if (optional && jobs_.size() >= kMaxQueuedJobs) return false;
    jobs_.push_back(Queued{std::move(job), std::move(fail), std::chrono::steady_clock::now()});
  }
  changed_.notify_all();
  return true;
}

void KvSessionStore::fail_waiting() {
  std::deque<Queued> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(jobs_);
  }
  // Outside the lock: a refresh's fail takes it.
  for (auto& job : waiting) {
    if (job.fail) job.fail();
  }
}

void KvSessionStore::put_entry(Kind& kind, const std::string& key, Kind::Entry entry) {
  if (auto gone = kind.removed.find(key);
      gone != kind.removed.end() && gone->second.revision >= entry.revision) {
    return;
  }
  auto it = kind.entries.find(key);
  if (it != kind.entries.end()) {
    if (it->second.revision >= entry.revision) return;
    if (it->second.owner != entry.owner) {
      kind.by_owner[it->second.owner].erase(key);
      kind.by_owner[entry.owner].insert(key);
    }
    it->second = std::move(entry);
    return;
  }
  kind.by_owner[entry.owner].insert(key);
  kind.entries.emplace(key, std::move(entry));
}

void KvSessionStore::erase_entry(Kind& kind, const std::string& key, std::uint64_t revision,
                                 TimePoint now) {
  auto& gone = kind.removed[key];
  gone.revision = std::max(gone.revision, revision);
  gone.at = now;
  auto it = kind.entries.find(key);
  if (it == kind.entries.end()) return;
  if (auto owner = kind.by_owner.find(it->second.owner); owner != kind.by_owner.end()) {
    owner->second.erase(key);
    if (owner->second.empty()) kind.by_owner.erase(owner);
  }
  kind.entries.erase(it);
}

KvSessionStore::Kind::Entry* KvSessionStore::live(Kind& kind, const std::string& key,
                                                  TimePoint now) {
  auto it = kind.entries.find(key);
  if (it == kind.entries.end() || now >= it->second.stored + kind.ttl) return nullptr;
  return &it->second;
}

void KvSessionStore::find(Kind& kind, std::string key, TimePoint now, FoundOwner done) {
  {
    std::unique_lock lock(mutex_);
    if (auto* entry = live(kind, key, now)) {
      std::string owner = entry->owner;
      lock.unlock();
      done(std::optional<std::string>(std::move(owner)));
      return;
    }
    // Known to this mirror and over: no need to ask.
    if (kind.entries.count(key) != 0 || kind.removed.count(key) != 0) {
      lock.unlock();
      done(std::optional<std::string>());
      return;
    }
  }
  // Not seen yet: made a moment ago on another node, or never made. One read decides.
  auto shared = std::make_shared<FoundOwner>(std::move(done));
  bool queued = post(
      [this, &kind, key = std::move(key), now, shared] {
        auto got = kind.bucket->get_entry(key);
        if (!got) {
          (*shared)(make_error(got.error()));
          return;
        }
        std::optional<std::string> owner;
        if (got->has_value()) owner = owner_in((*got)->value);
        if (!owner) {
          (*shared)(std::optional<std::string>());
          return;
        }
        std::unique_lock lock(mutex_);
        put_entry(kind, key,
                  Kind::Entry{*owner, (*got)->revision, on_clock((*got)->created), false});
        const Kind::Entry* entry = live(kind, key, now);
        std::optional<std::string> found;
        if (entry != nullptr) found = entry->owner;
        lock.unlock();
        (*shared)(std::move(found));
      },
      [shared] { (*shared)(make_error(kNotAsked)); }, true);
  if (!queued) (*shared)(make_error(kNotAsked));
}

void KvSessionStore::create_in(Kind& kind, std::string owner, TimePoint now, Created done) {
  std::optional<std::string> evict;
  {
    std::unique_lock lock(mutex_);
    // The user's own oldest session makes room; no other user's ever does. Oldest by its last
    // write, which every node sees (last use is each node's own and not shared).
    if (auto mine = kind.by_owner.find(owner); mine != kind.by_owner.end()) {
      std::size_t alive = 0;
      const Kind::Entry* oldest = nullptr;
      for (const auto& key : mine->second) {
        const Kind::Entry* entry = live(kind, key, now);
        if (entry == nullptr) continue;
        ++alive;
        if (oldest == nullptr || entry->stored < oldest->stored) {
          oldest = entry;
          evict = key;
        }
      }
      if (alive < kind.max_per_user) evict.reset();
    }
    std::size_t total = kind.entries.size();
    if (total >= options_.max_sessions) {
      sweep_locked(kind, now);
      total = kind.entries.size();
    }
    if (total >= options_.max_sessions) {
      lock.unlock();
      done(make_error("too many sessions"));
      return;
    }
  }
  auto shared = std::make_shared<Created>(std::move(done));
  post(
      [this, &kind, owner = std::move(owner), now, evict = std::move(evict), shared] {
        if (evict && kind.bucket->remove(*evict)) {
          std::lock_guard lock(mutex_);
          erase_entry(kind, *evict, kRemovedHere, now);
        }
        const std::string value = value_for(owner);
        for (;;) {
          auto id = random_session_id();
          if (!id) {
            (*shared)(make_error(id.error()));
            return;
          }
          std::string key = session_key(*id);
          auto stored = kind.bucket->create(key, value);
          if (stored) {
            {
              std::lock_guard lock(mutex_);
              put_entry(kind, key, Kind::Entry{owner, *stored, now, false});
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

KvSessionStore::Queued KvSessionStore::refresh(Kind& kind, const std::string& key,
                                               Kind::Entry& entry, TimePoint now) {
  entry.refreshing = true;
  Queued job;
  // Not written: a later use tries again.
  job.fail = [this, &kind, key] {
    std::lock_guard lock(mutex_);
    if (auto it = kind.entries.find(key); it != kind.entries.end()) it->second.refreshing = false;
  };
  job.run = [this, &kind, key, owner = entry.owner, revision = entry.revision, now] {
    // Compare and set: a session ended meanwhile on another node is not brought back.
    auto stored = kind.bucket->update(key, value_for(owner), revision);
    std::lock_guard lock(mutex_);
    auto it = kind.entries.find(key);
    if (it == kind.entries.end()) return;
    it->second.refreshing = false;
    if (stored && it->second.revision == revision) {
      it->second.revision = *stored;
      it->second.stored = now;
    }
  };
  return job;
}

void KvSessionStore::create(const std::string& username, TimePoint now, Created done) {
  create_in(mcp_, sha256_hex(username), now, std::move(done));
}

void KvSessionStore::touch(std::string_view id, std::string_view username, TimePoint now,
                           Checked done) {
  std::string key = session_key(id);
  std::string owner = sha256_hex(username);
  {
    std::unique_lock lock(mutex_);
    if (Kind::Entry* entry = live(mcp_, key, now)) {
      bool mine = entry->owner == owner;
      Queued write;
      if (mine && !entry->refreshing && now - entry->stored >= options_.refresh_every) {
        write = refresh(mcp_, key, *entry, now);
      }
      lock.unlock();
      if (write.run) post(std::move(write.run), std::move(write.fail), false);
      done(mine ? SessionCheck::found : SessionCheck::not_found);
      return;
    }
  }
  find(
      mcp_, std::move(key), now,
      [owner = std::move(owner), done = std::move(done)](Result<std::optional<std::string>> found) {
        if (!found) {
          done(SessionCheck::unknown);
          return;
        }
        done(*found == owner ? SessionCheck::found : SessionCheck::not_found);
      });
}

void KvSessionStore::remove(std::string_view id, std::string_view username, TimePoint now,
                            Checked done) {
  std::string key = session_key(id);
  std::string owner = sha256_hex(username);
  find(mcp_, key, now,
       [this, key, owner = std::move(owner), now,
        done = std::move(done)](Result<std::optional<std::string>> found) mutable {
         if (!found) {
           done(SessionCheck::unknown);
           return;
         }
         if (*found != owner) {
           done(SessionCheck::not_found);
           return;
         }
         auto shared = std::make_shared<Checked>(std::move(done));
         post(
             [this, key, now, shared] {
               if (!mcp_.bucket->remove(key)) {
                 (*shared)(SessionCheck::unknown);
                 return;
               }
               {
                 std::lock_guard lock(mutex_);
                 erase_entry(mcp_, key, kRemovedHere, now);
               }
               (*shared)(SessionCheck::found);
             },
             [shared] { (*shared)(SessionCheck::unknown); }, false);
       });
}

void KvSessionStore::create_account_session(const std::string& username, TimePoint now,
                                            Created done) {
  create_in(account_, username, now, std::move(done));
}

void KvSessionStore::account_user(std::string_view id, TimePoint now, Found done) {
  // Unread counts as signed out: the page asks the user to sign in again.
  find(account_, session_key(id), now,
       [done = std::move(done)](Result<std::optional<std::string>> found) {
         done(found ? std::move(*found) : std::nullopt);
       });
}

void KvSessionStore::issue_login_code(const std::string& username, TimePoint /*now*/,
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

void KvSessionStore::redeem_login_code(std::string_view code, TimePoint /*now*/, Found done) {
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

void KvSessionStore::sweep_locked(Kind& kind, TimePoint now) {
  for (auto it = kind.entries.begin(); it != kind.entries.end();) {
    auto next = std::next(it);
    if (now >= it->second.stored + kind.ttl && !it->second.refreshing) {
      if (auto owner = kind.by_owner.find(it->second.owner); owner != kind.by_owner.end()) {
        owner->second.erase(it->first);
        if (owner->second.empty()) kind.by_owner.erase(owner);
      }
      kind.entries.erase(it);
    }
    it = next;
  }
  std::erase_if(kind.removed, [&](const auto& r) { return now >= r.second.at + kind.ttl; });
}

void KvSessionStore::sweep(TimePoint now) {
  std::lock_guard lock(mutex_);
  sweep_locked(mcp_, now);
  sweep_locked(account_, now);
}

}  // namespace corvane::relay::cluster
