#pragma once

// The SQLite layer under the registration database: prepared statements, transactions' helpers
// and opening a file (checks, WAL, migrations). For the files in this folder only.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::relay::sqlite {

inline constexpr int kBusyTimeoutMs = 5000;

inline std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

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

Status exec(sqlite3* db, const char* sql);

// After a failed statement or commit; a rollback that fails too leaves nothing more to undo.
void rollback(sqlite3* db);

Result<std::int64_t> single_integer(sqlite3* db, const char* sql);

// Creates path 0600 unless it exists (SQLite would create it with the umask's mode).
Status create_private_file(const std::filesystem::path& path);

// Opens an existing database file and checks that it is ours and whole. migrate brings its
// schema to kStoreSchemaVersion (inside BEGIN IMMEDIATE, so two processes never both migrate);
// extra runs inside the same transaction, after the migrations.
Result<DbHandle> open_database(const std::filesystem::path& path, bool migrate,
                               const std::function<Status(sqlite3*)>& extra = {});

}  // namespace corvane::relay::sqlite
