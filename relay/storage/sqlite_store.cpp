#include "relay/storage/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/private_file.h"
#include "common/timestamp.h"
#include "relay/auth/grant_store.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Each step takes the schema from version i to i + 1. Steps are never edited once released:
// a database written by an older relay runs the remaining ones in order.
constexpr const char* kMigrations[] = {
    // 1: the registrations; the token hash is what a device session is looked up by.
    "CREATE TABLE devices ("
    "  username TEXT PRIMARY KEY,"
    "  token_sha256 TEXT NOT NULL,"
    "  plan TEXT NOT NULL,"
    "  device_id TEXT NOT NULL,"
    "  created TEXT NOT NULL);"
    "CREATE UNIQUE INDEX devices_by_token ON devices(token_sha256);"
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
    // 2: the device's last tools/list result, and revocations other processes announce to a
    // running relay (AUTOINCREMENT: a sequence number is never reused after a prune).
    "CREATE TABLE tool_lists ("
    "  username TEXT PRIMARY KEY REFERENCES devices(username) ON DELETE CASCADE,"
    "  result TEXT NOT NULL);"
    "CREATE TABLE revocations ("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  username TEXT NOT NULL,"
    "  at TEXT NOT NULL);",
};
static_assert(std::size(kMigrations) == kStoreSchemaVersion);

constexpr std::string_view kImportedKey = "imported_devices_json";

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

// One prepared statement; finalized when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK; }
  Stmt& bind(int index, std::string_view text) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }
  Stmt& bind(int index, std::int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return rc_ == SQLITE_OK ? sqlite3_step(stmt_) : rc_; }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string error() const { return db_error(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : db_error(db);
    sqlite3_free(message);
    return make_error(text);
  }
  return Ok{};
}

// After a failed statement or commit; a rollback that fails too leaves nothing more to undo.
void rollback(sqlite3* db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

Result<std::int64_t> single_integer(sqlite3* db, const char* sql) {
  Stmt stmt(db, sql);
  if (stmt.step() != SQLITE_ROW) return make_error(stmt.error());
  return stmt.integer(0);
}

// Creates path 0600 unless it exists (SQLite would create it with the umask's mode).
Status create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Ok{};
  }
  if (errno == EEXIST) return Ok{};
  return make_error("cannot create " + path.string() + ": " +
                    std::error_code(errno, std::generic_category()).message());
}

// Opens an existing database file and checks that it is ours and whole. migrate brings its
// schema to kStoreSchemaVersion (inside BEGIN IMMEDIATE, so two processes never both migrate);
// extra runs inside the same transaction, after the migrations.
Result<DbHandle> open_database(const std::filesystem::path& path, bool migrate,
                               const std::function<Status(sqlite3*)>& extra = {}) {
  std::string name = "the registration database " + path.string();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    return make_error("cannot open " + name + ": " + (raw ? db_error(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // The first statement reads the header: a file that is not a database fails here, and one
  // from a newer relay is refused before anything is written to it.
  auto version = single_integer(raw, "PRAGMA user_version");
  if (!version) return make_error("cannot read " + name + ": " + version.error());
  if (*version > kStoreSchemaVersion) {
    return make_error(name + " was written by a newer corvane-relay (schema " +
                      std::to_string(*version) + ")");
  }
  {
    Stmt check(raw, "PRAGMA quick_check");
    int step = check.step();
    if (step != SQLITE_ROW) return make_error("cannot read " + name + ": " + check.error());
    if (check.text(0) != "ok") return make_error(name + " is damaged: " + check.text(0));
  }
  {
    Stmt wal(raw, "PRAGMA journal_mode=WAL");
    if (wal.step() != SQLITE_ROW) return make_error("cannot read " + name + ": " + wal.error());
    if (wal.text(0) != "wal") return make_error("cannot switch " + name + " to WAL");
  }
  // FULL syncs the log on every commit: a registration is answered only once it would survive
  // a power cut.
  for (const char* pragma : {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if (auto done = exec(raw, pragma); !done) return make_error(name + ": " + done.error());
  }
  if (!migrate) {
    if (*version != kStoreSchemaVersion) {
      return make_error(name + " has an older schema; start corvane-relay once to migrate it");
    }
    return db;
  }
  if (auto begun = exec(raw, "BEGIN IMMEDIATE"); !begun) {
    return make_error("cannot write " + name + ": " + begun.error());
  }
  auto fail = [&](const std::string& what) -> Result<DbHandle> {
    rollback(raw);
    return make_error(what);
  };
  // Read again under the write lock: another process may have migrated in between.
  version = single_integer(raw, "PRAGMA user_version");
  if (!version) return fail("cannot read " + name + ": " + version.error());
  for (auto v = *version; v < kStoreSchemaVersion; ++v) {
    if (auto step = exec(raw, kMigrations[v]); !step) {
      return fail("cannot migrate " + name + " to schema " + std::to_string(v + 1) + ": " +
                  step.error());
    }
  }
  std::string set_version = "PRAGMA user_version=" + std::to_string(kStoreSchemaVersion);
  if (auto set = exec(raw, set_version.c_str()); !set) return fail(name + ": " + set.error());
  if (extra) {
    if (auto done = extra(raw); !done) return fail(done.error());
  }
  if (auto committed = exec(raw, "COMMIT"); !committed) {
    return fail("cannot write " + name + ": " + committed.error());
  }
  return db;
}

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
  enum class Kind { kRegister, kTools, kFlush };
  Kind kind;
  std::string first;   // device id, or user name
  std::string second;  // tools/list result
  std::function<void(Result<NewRegistration>)> registered;
  std::function<void()> flushed;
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
  {
    Stmt rows(raw, "SELECT username, result FROM tool_lists");
    int step;
    while ((step = rows.step()) == SQLITE_ROW)
      store->tool_lists_.remember(rows.text(0), rows.text(1));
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
  enqueue(Job{Job::Kind::kRegister, std::move(device_id), {}, std::move(done), {}});
}

void SqliteRegistry::remember_tools(std::string_view username, std::string result_json) {
  std::string name(username);
  {
    // A device gives the same list nearly every time: an unchanged one costs a shared lock, not
    // the exclusive one that every io thread's lookups would wait for, nor a write.
    std::shared_lock lock(data_mutex_);
    if (tool_lists_.same(name, result_json)) return;
  }
  {
    std::unique_lock lock(data_mutex_);
    if (!by_username_.count(name)) return;
    tool_lists_.remember(name, result_json);
  }
  enqueue(Job{Job::Kind::kTools, std::move(name), std::move(result_json), {}, {}});
}

void SqliteRegistry::flush(std::function<void()> done) {
  enqueue(Job{Job::Kind::kFlush, {}, {}, {}, std::move(done)});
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

std::optional<std::string> SqliteRegistry::last_tools(std::string_view username) const {
  std::shared_lock lock(data_mutex_);
  return tool_lists_.last(username);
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
// registration answered and every flush told.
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
  for (Job& job : jobs) {
    if (!failure.empty()) break;
    if (job.kind == Job::Kind::kTools) {
      tools.bind(1, job.first).bind(2, job.second);
      tools.step();  // a lost list only means an older one is served after a restart
      tools.reset();
    } else if (job.kind == Job::Kind::kRegister) {
      made.push_back(insert_new(job, batch_names));
    }
  }
  if (failure.empty()) {
    if (auto committed = exec(db_, "COMMIT"); !committed) failure = committed.error();
  }
  answer_batch(jobs, made, failure);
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

Status revoke_user(const std::filesystem::path& path, std::string_view username) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return make_error("no registration database at " + path.string());
  }
  auto db = open_database(path, false);
  if (!db) return make_error(db.error());
  sqlite3* raw = db->get();
  if (auto begun = exec(raw, "BEGIN IMMEDIATE"); !begun) return make_error(begun.error());
  Stmt remove(raw, "DELETE FROM devices WHERE username = ?");
  remove.bind(1, username);
  if (remove.step() != SQLITE_DONE) {
    std::string err = remove.error();
    rollback(raw);
    return make_error(err);
  }
  if (sqlite3_changes(raw) == 0) {
    rollback(raw);
    return make_error("no device is registered as " + std::string(username));
  }
  // The AI clients the owner allowed lose their tokens in the same transaction.
  if (auto ended = remove_user_grants(raw, username); !ended) {
    rollback(raw);
    return make_error(ended.error());
  }
  Stmt note(raw, "INSERT INTO revocations(username, at) VALUES(?, ?)");
  note.bind(1, username).bind(2, format_timestamp(std::chrono::system_clock::now()));
  if (note.step() != SQLITE_DONE) {
    std::string err = note.error();
    rollback(raw);
    return make_error(err);
  }
  if (auto committed = exec(raw, "COMMIT"); !committed) {
    rollback(raw);
    return make_error(committed.error());
  }
  return Ok{};
}

Status backup_database(const std::filesystem::path& path, const std::filesystem::path& dest) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return make_error("no registration database at " + path.string());
  }
  auto source = open_database(path, false);
  if (!source) return make_error(source.error());
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return make_error("cannot create " + dest.string() + ": " +
                      std::error_code(errno, std::generic_category()).message());
  }
  ::close(fd);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(dest.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbHandle target(raw);
  auto fail = [&](const std::string& what) -> Status {
    target.reset();
    std::filesystem::remove(dest, ec);
    return make_error("cannot back up to " + dest.string() + ": " + what);
  };
  if (rc != SQLITE_OK) return fail(raw ? db_error(raw) : sqlite3_errstr(rc));
  sqlite3_backup* backup = sqlite3_backup_init(raw, "main", source->get(), "main");
  if (!backup) return fail(db_error(raw));
  do {
    // Small steps let a running relay's writer in between; BUSY and LOCKED are retried.
    rc = sqlite3_backup_step(backup, 256);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(5);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE || finished != SQLITE_OK) return fail(db_error(raw));
  if (sqlite3_close_v2(target.release()) != SQLITE_OK) return fail("cannot close the copy");
  return Ok{};
}

}  // namespace corvane::relay
