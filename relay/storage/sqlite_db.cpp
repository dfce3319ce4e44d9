#include "relay/storage/sqlite_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include "common/os_error.h"
#include "relay/storage/sqlite_store.h"

namespace corvane::relay::sqlite {
namespace {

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

}  // namespace

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : db_error(db);
    sqlite3_free(message);
    return make_error(text);
  }
  return Ok{};
}

void rollback(sqlite3* db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

Result<std::int64_t> single_integer(sqlite3* db, const char* sql) {
  Stmt stmt(db, sql);
  if (stmt.step() != SQLITE_ROW) return make_error(stmt.error());
  return stmt.integer(0);
}

Status create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Ok{};
  }
  if (errno == EEXIST) return Ok{};
  return make_error("cannot create " + path.string() + ": " + os_error_text(errno));
}

Result<DbHandle> open_database(const std::filesystem::path& path, bool migrate,
                               const std::function<Status(sqlite3*)>& extra) {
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

}  // namespace corvane::relay::sqlite
