// The operator's commands on a registration database, run by another process while a relay
// may be using the file: revoke a user, back the database up.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/os_error.h"
#include "common/timestamp.h"
#include "relay/auth/grant_store.h"
#include "relay/storage/sqlite_db.h"
#include "relay/storage/sqlite_store.h"

namespace corvane::relay {

using sqlite::db_error;
using sqlite::DbHandle;
using sqlite::exec;
using sqlite::open_database;
using sqlite::rollback;
using sqlite::Stmt;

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
    return make_error("cannot create " + dest.string() + ": " + os_error_text(errno));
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
