#include "relay/storage/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/private_file.h"
#include "common/timestamp.h"
#include "relay/ops/log.h"
#include "relay/storage/sqlite_db.h"
#include "relay/text_util.h"

namespace corvane::relay {

using sqlite::create_private_file;
using sqlite::db_error;
using sqlite::exec;
using sqlite::kBusyTimeoutMs;
using sqlite::open_database;
using sqlite::rollback;
using sqlite::single_integer;
using sqlite::Stmt;

namespace {

constexpr std::string_view kImportedKey = "imported_devices_json";

Status insert_registration(sqlite3* db, const Registration& r) {
  Stmt insert(db,
              "INSERT INTO devices(username, token_sha256, plan, device_id, created) "
              "VALUES(?, ?, ?, ?, ?)");
  insert.bind(1, r.username).bind(2, r.token_sha256).bind(3, r.plan).bind(4, r.device_id);
  insert.bind(5, r.created);
  if (insert.step() != SQLITE_DONE) return make_error(insert.error());
  return Ok{};
}

// Imports the registration file of earlier relays, once: the marker commits with the rows.
Status import_json(sqlite3* db, const std::filesystem::path& json_path,
                   const std::filesystem::path& db_path) {
  std::error_code ec;
  if (!std::filesystem::exists(json_path, ec)) return Ok{};
  // --data naming the old file itself: the database then lives under that name, and there is
  // nothing beside it to import.
  if (std::filesystem::equivalent(json_path, db_path, ec)) return Ok{};
  Stmt marker(db, "SELECT value FROM meta WHERE key = ?");
  marker.bind(1, kImportedKey);
  int step = marker.step();
  if (step == SQLITE_ROW) return Ok{};  // imported before; only the rename was lost
  if (step != SQLITE_DONE) return make_error(marker.error());
  auto old = RegistrationStore::open(json_path);
  if (!old) return make_error("cannot import " + json_path.string() + ": " + old.error());
  for (const Registration& r : old->records()) {
    if (auto inserted = insert_registration(db, r); !inserted) {
      return make_error("cannot import " + json_path.string() + ": " + inserted.error());
    }
  }
  Stmt mark(db, "INSERT INTO meta(key, value) VALUES(?, ?)");
  mark.bind(1, kImportedKey).bind(2, format_timestamp(std::chrono::system_clock::now()));
  if (mark.step() != SQLITE_DONE) return make_error(mark.error());
  return Ok{};
}

}  // namespace

struct SqliteRegistry::Job {
  enum class Kind { kRegister, kTools, kDropTools, kReadTools, kFlush };
  Kind kind;
  std::string first;   // device id, or user name
  std::string second;  // tools/list result
  std::function<void(Result<NewRegistration>)> registered;
  std::function<void()> flushed;
  FoundTools found;
};

Result<std::unique_ptr<SqliteRegistry>> SqliteRegistry::open(const std::filesystem::path& path,
                                                             Options options) {
  if (auto made = make_private_directories(path.parent_path()); !made) {
    return make_error(made.error());
  }
  if (auto made = create_private_file(path); !made) return make_error(made.error());
  std::filesystem::path json_path = path.parent_path() / "devices.json";
  {
    // An earlier relay's registration file named as the database: say what to do instead.
    std::ifstream in(path, std::ios::binary);
    char first = 0;
    if (in.get(first) && first == '{') {
      return make_error(path.string() +
                        " is the registration file of an earlier corvane-relay: name a database "
                        "beside it (--data " +
                        (path.parent_path() / "devices.db").string() + "), which imports it once");
    }
  }
  auto db =
      open_database(path, true, [&](sqlite3* raw) { return import_json(raw, json_path, path); });
  if (!db) return make_error(db.error());
  std::error_code ec;
  if (std::filesystem::exists(json_path, ec) && !std::filesystem::equivalent(json_path, path, ec)) {
    // The rows are committed; a failed rename only leaves the file to be skipped next time.
    std::filesystem::rename(json_path, json_path.string() + ".imported", ec);
  }

  std::unique_ptr<SqliteRegistry> store(new SqliteRegistry(path, std::move(options), db->get()));
  sqlite3* raw = db->release();
  std::string name = "cannot read the registration database " + path.string() + ": ";
  {
    Stmt rows(raw, "SELECT username, token_sha256, plan, device_id, created FROM devices");
    int step;
    while ((step = rows.step()) == SQLITE_ROW) {
      Registration r{rows.text(0), rows.text(1), rows.text(2), rows.text(3), rows.text(4)};
      store->username_by_hash_.emplace(r.token_sha256, r.username);
      std::string key = r.username;
      store->by_username_.emplace(std::move(key), std::move(r));
    }
    if (step != SQLITE_DONE) return make_error(name + rows.error());
  }
  auto last = single_integer(raw, "SELECT COALESCE(MAX(seq), 0) FROM revocations");
  if (!last) return make_error(name + last.error());
  store->last_revocation_ = *last;
  // Revocations up to now are reflected in the rows just read.
  Stmt prune(raw, "DELETE FROM revocations WHERE seq <= ?");
  prune.bind(1, *last);
  if (prune.step() != SQLITE_DONE) return make_error(name + prune.error());
  // Only other connections' commits move it: the writer's poll sees revoke_user's.
  auto version = single_integer(raw, "PRAGMA data_version");
  if (!version) return make_error(name + version.error());
  store->data_version_ = *version;

  // Checkpoints run on their own connection and thread: inside the writer's commit they would
  // hold a registration's answer for the time it takes to copy the log into the database.
  if (auto off = exec(raw, "PRAGMA wal_autocheckpoint=0"); !off)
    return make_error(name + off.error());
  sqlite3* checkpoint_db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &checkpoint_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string err = checkpoint_db ? db_error(checkpoint_db) : "out of memory";
    sqlite3_close_v2(checkpoint_db);
    return make_error(name + err);
  }
  sqlite3_busy_timeout(checkpoint_db, kBusyTimeoutMs);
  store->checkpoint_db_ = checkpoint_db;
  store->writer_ = std::thread([s = store.get()] { s->writer_loop(); });
  store->checkpointer_ = std::thread([s = store.get()] { s->checkpoint_loop(); });
  return store;
}

SqliteRegistry::SqliteRegistry(std::filesystem::path path, Options options, sqlite3* db)
    : path_(std::move(path)), options_(std::move(options)), db_(db) {}

SqliteRegistry::~SqliteRegistry() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_one();
  if (writer_.joinable()) writer_.join();
  checkpoint_cv_.notify_one();
  if (checkpointer_.joinable()) checkpointer_.join();
  sqlite3_close_v2(checkpoint_db_);
  sqlite3_close_v2(db_);
}

void SqliteRegistry::checkpoint_loop() {
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      checkpoint_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
      if (stopping_) return;
    }
    // PASSIVE never waits for the writer; pages it cannot copy now are copied next time.
    sqlite3_wal_checkpoint_v2(checkpoint_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
}

void SqliteRegistry::enqueue(Job job) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(job));
  }
  queue_cv_.notify_one();
}

void SqliteRegistry::register_device(std::string device_id,
                                     std::function<void(Result<NewRegistration>)> done) {
  enqueue(Job{Job::Kind::kRegister, std::move(device_id), {}, std::move(done), {}, {}});
}

void SqliteRegistry::remember_tools(std::string_view username, std::string result_json) {
  std::string name(username);
  std::string digest = ToolLists::digest(result_json);
  {
    // A device gives the same list nearly every time: an unchanged one costs a shared lock, not
    // the exclusive one that every io thread's lookups would wait for, nor a write.
    std::shared_lock lock(data_mutex_);
    if (tool_lists_.same(name, digest)) return;
  }
  ToolLists::Change change{};
  {
    std::unique_lock lock(data_mutex_);
    if (!by_username_.count(name)) return;
    change = tool_lists_.remember(name, result_json.size(), std::move(digest));
  }
  switch (change) {
    case ToolLists::Change::kSame:
      return;
    case ToolLists::Change::kNew:
      enqueue(Job{Job::Kind::kTools, std::move(name), std::move(result_json), {}, {}, {}});
      return;
    case ToolLists::Change::kTooLarge:
      log_line(tool_lists_.refusal(name, result_json.size()));
      enqueue(Job{Job::Kind::kDropTools, std::move(name), {}, {}, {}, {}});
      return;
  }
}

void SqliteRegistry::last_tools(std::string_view username, FoundTools done) {
  enqueue(Job{Job::Kind::kReadTools, std::string(username), {}, {}, {}, std::move(done)});
}

void SqliteRegistry::flush(std::function<void()> done) {
  enqueue(Job{Job::Kind::kFlush, {}, {}, {}, std::move(done), {}});
}

std::optional<Registration> SqliteRegistry::find_by_token(std::string_view token) const {
  if (!is_token_text(token)) return std::nullopt;
  std::shared_lock lock(data_mutex_);
  auto it = username_by_hash_.find(sha256_hex(token));
  if (it == username_by_hash_.end()) return std::nullopt;
  return by_username_.at(it->second);
}

std::optional<Registration> SqliteRegistry::find_by_username(std::string_view username) const {
  if (!is_dns_label(username)) return std::nullopt;
  std::shared_lock lock(data_mutex_);
  auto it = by_username_.find(std::string(username));
  if (it == by_username_.end()) return std::nullopt;
  return it->second;
}

std::size_t SqliteRegistry::size() const {
  std::shared_lock lock(data_mutex_);
  return by_username_.size();
}

void SqliteRegistry::stop_notifications() {
  std::lock_guard lock(notify_mutex_);
  notify_ = false;
}

void SqliteRegistry::writer_loop() {
  for (;;) {
    std::deque<Job> jobs;
    bool stop = false;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait_for(lock, options_.poll_interval,
                         [&] { return stopping_ || !queue_.empty(); });
      jobs.swap(queue_);
      stop = stopping_ && jobs.empty();
    }
    if (stop) return;
    apply_external_changes();
    if (!jobs.empty()) run_batch(jobs);
  }
}

void SqliteRegistry::apply_external_changes() {
  auto version = single_integer(db_, "PRAGMA data_version");
  if (!version || *version == data_version_) return;
  data_version_ = *version;
  Stmt rows(db_, "SELECT seq, username FROM revocations WHERE seq > ? ORDER BY seq");
  rows.bind(1, last_revocation_);
  std::vector<std::string> revoked;
  while (rows.step() == SQLITE_ROW) {
    last_revocation_ = rows.integer(0);
    revoked.push_back(rows.text(1));
  }
  for (const auto& username : revoked) {
    {
      std::unique_lock lock(data_mutex_);
      auto it = by_username_.find(username);
      if (it == by_username_.end()) continue;
      username_by_hash_.erase(it->second.token_sha256);
      by_username_.erase(it);
      tool_lists_.forget(username);
    }
    std::lock_guard lock(notify_mutex_);
    if (notify_ && options_.on_revoked) options_.on_revoked(username);
  }
}

// A batch of jobs in one transaction: registrations and tool lists written, then every
// registration answered, every flush told and every list asked for read.
void SqliteRegistry::run_batch(std::deque<Job>& jobs) {
  // A registration is answered only once its commit would survive a power cut; a batch of tool
  // lists alone (an older list served after a crash is harmless) skips the sync, which would
  // otherwise hold the disk when a registration needs it.
  bool durable = std::any_of(jobs.begin(), jobs.end(),
                             [](const Job& job) { return job.kind == Job::Kind::kRegister; });
  std::string failure = begin_batch(durable);
  std::vector<Made> made;
  std::unordered_set<std::string> batch_names;
  Stmt tools(db_,
             "INSERT INTO tool_lists(username, result) SELECT ?1, ?2 "
             "WHERE EXISTS (SELECT 1 FROM devices WHERE username = ?1) "
             "ON CONFLICT(username) DO UPDATE SET result = excluded.result");
  Stmt drop(db_, "DELETE FROM tool_lists WHERE username = ?");
  for (Job& job : jobs) {
    if (!failure.empty()) break;
    if (job.kind == Job::Kind::kTools) {
      tools.bind(1, job.first).bind(2, job.second);
      tools.step();  // a lost list only means an older one is served after a restart
      tools.reset();
    } else if (job.kind == Job::Kind::kDropTools) {
      drop.bind(1, job.first);
      drop.step();
      drop.reset();
    } else if (job.kind == Job::Kind::kRegister) {
      made.push_back(insert_new(job, batch_names));
    }
  }
  if (failure.empty()) {
    if (auto committed = exec(db_, "COMMIT"); !committed) failure = committed.error();
  }
  answer_batch(jobs, made, failure);
  answer_reads(jobs);
}

void SqliteRegistry::answer_reads(std::deque<Job>& jobs) {
  Stmt read(db_, "SELECT result FROM tool_lists WHERE username = ?");
  for (Job& job : jobs) {
    if (job.kind != Job::Kind::kReadTools) continue;
    read.bind(1, job.first);
    // A list that cannot be read is as good as none: the client sees the device offline.
    std::optional<std::string> list;
    if (read.step() == SQLITE_ROW) list = read.text(0);
    read.reset();
    job.found(std::move(list));
  }
}

std::string SqliteRegistry::begin_batch(bool durable) {
  if (durable != synced_commits_ &&
      exec(db_, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) {
    synced_commits_ = durable;
  }
  if (durable && !synced_commits_) return "cannot make the commit durable";
  if (auto begun = exec(db_, "BEGIN IMMEDIATE"); !begun) return begun.error();
  return {};
}

SqliteRegistry::Made SqliteRegistry::insert_new(Job& job,
                                                std::unordered_set<std::string>& batch_names) {
  Registration r;
  r.plan = "free";
  r.device_id = job.first;
  r.created = format_timestamp(std::chrono::system_clock::now());
  auto token = random_token();
  if (!token) return Made{&job, make_error(token.error()), {}};
  r.token_sha256 = sha256_hex(*token);
  Status inserted = make_error("no free user name");
  // A name taken in memory is skipped; one taken only on disk (another process) fails the
  // insert and the next name is tried.
  for (int attempt = 0; attempt < 4 && !inserted; ++attempt) {
    auto name = random_username();
    if (!name) {
      inserted = make_error(name.error());
      break;
    }
    if (batch_names.count(*name) || by_username_.count(*name)) continue;
    r.username = *name;
    inserted = insert_registration(db_, r);
  }
  if (!inserted) return Made{&job, make_error(inserted.error()), std::move(*token)};
  batch_names.insert(r.username);
  return Made{&job, std::move(r), std::move(*token)};
}

void SqliteRegistry::answer_batch(std::deque<Job>& jobs, std::vector<Made>& made,
                                  const std::string& failure) {
  if (!failure.empty()) {
    rollback(db_);
    // The lists stay in memory; only the rows the batch would have added are lost.
    for (Job& job : jobs) {
      if (job.kind == Job::Kind::kRegister) {
        job.registered(make_error(path_.string() + ": " + failure));
      }
    }
  } else {
    {
      std::unique_lock lock(data_mutex_);
      for (auto& m : made) {
        if (!m.registration) continue;
        username_by_hash_.emplace(m.registration->token_sha256, m.registration->username);
        by_username_.emplace(m.registration->username, *m.registration);
      }
    }
    for (auto& m : made) {
      if (m.registration) {
        m.job->registered(
            NewRegistration{m.registration->username, std::move(m.token), m.registration->plan});
      } else {
        m.job->registered(make_error(path_.string() + ": " + m.registration.error()));
      }
    }
  }
  for (Job& job : jobs) {
    if (job.kind == Job::Kind::kFlush && job.flushed) job.flushed();
  }
}

}  // namespace corvane::relay
