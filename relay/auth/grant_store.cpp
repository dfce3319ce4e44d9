#include "relay/auth/grant_store.h"

#include <sqlite3.h>

#include "common/json.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// One prepared statement; finalised when it goes out of scope.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int i, std::string_view text) {
    if (stmt_ != nullptr)
      sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Query& bind(int i, std::int64_t value) {
    if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  int step() { return stmt_ == nullptr ? SQLITE_ERROR : sqlite3_step(stmt_); }
  bool run() { return step() == SQLITE_DONE; }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return make_error(text);
  }
  return Ok{};
}

// BEGIN IMMEDIATE … COMMIT, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db), begun_(exec(db, "BEGIN IMMEDIATE").ok()) {}
  ~Transaction() {
    if (begun_ && !done_) (void)exec(db_, "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool begun() const { return begun_; }
  bool commit() {
    done_ = exec(db_, "COMMIT").ok();
    return done_;
  }

 private:
  sqlite3* db_;
  bool begun_;
  bool done_ = false;
};

Status delete_grant_rows(sqlite3* db, std::string_view grant_id) {
  for (const char* sql : {"DELETE FROM oauth_access WHERE grant_id = ?",
                          "DELETE FROM oauth_used_refresh WHERE grant_id = ?",
                          "DELETE FROM oauth_grants WHERE grant_id = ?"}) {
    Query q(db, sql);
    if (!q.bind(1, grant_id).run()) return make_error(q.error());
  }
  return Ok{};
}

}  // namespace

std::string metadata_json(const ClientMetadata& m) {
  return dump_compact(Json{{"client_name", m.client_name},
                           {"client_uri", m.client_uri},
                           {"redirect_uris", m.redirect_uris}});
}

std::optional<ClientMetadata> metadata_from_json(const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ClientMetadata m;
  try {
    m.client_name = parsed->value("client_name", "");
    m.client_uri = parsed->value("client_uri", "");
    m.redirect_uris = parsed->value("redirect_uris", std::vector<std::string>{});
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return m;
}

std::string grant_json(const CodeGrant& g) {
  return dump_compact(Json{{"username", g.username},
                           {"client_id", g.client_id},
                           {"client_name", g.client_name},
                           {"client_site", g.client_site},
                           {"redirect_uri", g.redirect_uri},
                           {"code_challenge", g.code_challenge},
                           {"scope", g.scope}});
}

std::optional<CodeGrant> grant_from_json(const std::string& text, UnixSeconds expires) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CodeGrant g;
  try {
    g.username = parsed->value("username", "");
    g.client_id = parsed->value("client_id", "");
    g.client_name = parsed->value("client_name", "");
    g.client_site = parsed->value("client_site", "");
    g.redirect_uri = parsed->value("redirect_uri", "");
    g.code_challenge = parsed->value("code_challenge", "");
    g.scope = parsed->value("scope", "");
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  g.expires = expires;
  return g;
}

Status create_grant_tables(sqlite3* db) {
  return exec(db,
              "CREATE TABLE IF NOT EXISTS oauth_clients(client_id TEXT PRIMARY KEY, "
              "username TEXT NOT NULL, metadata TEXT NOT NULL, last_used INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS oauth_codes(hash TEXT PRIMARY KEY, grant TEXT NOT NULL, "
              "expires INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS oauth_grants(grant_id TEXT PRIMARY KEY, "
              "username TEXT NOT NULL, client_id TEXT NOT NULL, client_name TEXT NOT NULL, "
              "client_site TEXT NOT NULL, created INTEGER NOT NULL, last_used INTEGER NOT NULL, "
              "refresh_hash TEXT NOT NULL UNIQUE, refresh_expires INTEGER NOT NULL);"
              "CREATE INDEX IF NOT EXISTS oauth_grants_user ON oauth_grants(username);"
              "CREATE TABLE IF NOT EXISTS oauth_access(hash TEXT PRIMARY KEY, "
              "grant_id TEXT NOT NULL, expires INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS oauth_used_refresh(hash TEXT PRIMARY KEY, "
              "grant_id TEXT NOT NULL, expires INTEGER NOT NULL);"
              "CREATE TABLE IF NOT EXISTS oauth_endpoints(username TEXT PRIMARY KEY, "
              "address_only INTEGER NOT NULL);");
}

Status remove_user_grants(sqlite3* db, std::string_view username) {
  if (auto made = create_grant_tables(db); !made) return made;
  for (const char* sql : {"DELETE FROM oauth_access WHERE grant_id IN "
                          "(SELECT grant_id FROM oauth_grants WHERE username = ?)",
                          "DELETE FROM oauth_used_refresh WHERE grant_id IN "
                          "(SELECT grant_id FROM oauth_grants WHERE username = ?)",
                          "DELETE FROM oauth_grants WHERE username = ?",
                          "DELETE FROM oauth_clients WHERE username = ?",
                          "DELETE FROM oauth_endpoints WHERE username = ?",
                          "DELETE FROM oauth_codes WHERE json_extract(grant, '$.username') = ?"}) {
    Query q(db, sql);
    if (!q.bind(1, username).run()) return make_error(q.error());
  }
  return Ok{};
}

Result<std::unique_ptr<SqliteGrantStore>> SqliteGrantStore::open(
    const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string err = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return make_error("cannot open the sign-in tables in " + path.string() + ": " + err);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (auto made = create_grant_tables(raw); !made) {
    sqlite3_close(raw);
    return make_error("cannot create the sign-in tables in " + path.string() + ": " + made.error());
  }
  return std::unique_ptr<SqliteGrantStore>(new SqliteGrantStore(raw));
}

SqliteGrantStore::~SqliteGrantStore() { sqlite3_close(db_); }

Status SqliteGrantStore::add_client(const StoredClient& client, UnixSeconds now) {
  std::lock_guard lock(mutex_);
  Query q(db_,
          "INSERT INTO oauth_clients(client_id, username, metadata, last_used) "
          "VALUES(?, ?, ?, ?)");
  q.bind(1, client.client_id)
      .bind(2, client.username)
      .bind(3, metadata_json(client.metadata))
      .bind(4, now);
  if (!q.run()) return make_error(q.error());
  return Ok{};
}

std::optional<StoredClient> SqliteGrantStore::find_client(std::string_view username,
                                                          std::string_view client_id,
                                                          UnixSeconds now) {
  std::lock_guard lock(mutex_);
  Query q(db_, "SELECT metadata FROM oauth_clients WHERE client_id = ? AND username = ?");
  q.bind(1, client_id).bind(2, username);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  auto metadata = metadata_from_json(q.text(0));
  if (!metadata) return std::nullopt;
  Query touch(db_, "UPDATE oauth_clients SET last_used = ? WHERE client_id = ?");
  touch.bind(1, now).bind(2, client_id).run();
  return StoredClient{std::string(client_id), std::string(username), std::move(*metadata)};
}

Status SqliteGrantStore::put_code(std::string_view code_hash, const CodeGrant& grant) {
  std::lock_guard lock(mutex_);
  Query q(db_, "INSERT INTO oauth_codes(hash, grant, expires) VALUES(?, ?, ?)");
  q.bind(1, code_hash).bind(2, grant_json(grant)).bind(3, grant.expires);
  if (!q.run()) return make_error(q.error());
  return Ok{};
}

std::optional<CodeGrant> SqliteGrantStore::take_code(std::string_view code_hash,
                                                     std::string_view username, UnixSeconds now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.begun()) return std::nullopt;
  // Another endpoint's code is not found here, as in the cluster's buckets (keyed by user).
  Query q(db_,
          "SELECT grant, expires FROM oauth_codes WHERE hash = ? AND "
          "json_extract(grant, '$.username') = ?");
  q.bind(1, code_hash).bind(2, username);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  std::string text = q.text(0);
  UnixSeconds expires = q.integer(1);
  Query remove(db_, "DELETE FROM oauth_codes WHERE hash = ?");
  if (!remove.bind(1, code_hash).run() || !tx.commit()) return std::nullopt;
  if (expires <= now) return std::nullopt;
  return grant_from_json(text, expires);
}

Status SqliteGrantStore::add_grant(const CodeGrant& grant, std::string_view access_hash,
                                   std::string_view refresh_hash, UnixSeconds now) {
  auto id = random_session_id();
  if (!id) return make_error(id.error());
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.begun()) return make_error(sqlite3_errmsg(db_));
  Query g(db_,
          "INSERT INTO oauth_grants(grant_id, username, client_id, client_name, client_site, "
          "created, last_used, refresh_hash, refresh_expires) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  g.bind(1, *id)
      .bind(2, grant.username)
      .bind(3, grant.client_id)
      .bind(4, grant.client_name)
      .bind(5, grant.client_site)
      .bind(6, now)
      .bind(7, now)
      .bind(8, refresh_hash)
      .bind(9, now + kRefreshLifetime);
  if (!g.run()) return make_error(g.error());
  Query a(db_, "INSERT INTO oauth_access(hash, grant_id, expires) VALUES(?, ?, ?)");
  if (!a.bind(1, access_hash).bind(2, *id).bind(3, now + kAccessLifetime).run())
    return make_error(a.error());
  if (!tx.commit()) return make_error(sqlite3_errmsg(db_));
  return Ok{};
}

std::optional<std::string> SqliteGrantStore::check_access(std::string_view access_hash,
                                                          std::string_view username,
                                                          UnixSeconds now) {
  std::lock_guard lock(mutex_);
  Query q(db_,
          "SELECT g.grant_id, g.client_id, g.last_used FROM oauth_access a JOIN oauth_grants g "
          "ON g.grant_id = a.grant_id WHERE a.hash = ? AND g.username = ? AND a.expires > ?");
  q.bind(1, access_hash).bind(2, username).bind(3, now);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  std::string client_id = q.text(1);
  // "Last used" is shown to the minute: one write a minute at most per grant.
  if (q.integer(2) + 60 <= now) {
    Query touch(db_, "UPDATE oauth_grants SET last_used = ? WHERE grant_id = ?");
    touch.bind(1, now).bind(2, q.text(0)).run();
  }
  return client_id;
}

RefreshOutcome SqliteGrantStore::rotate(std::string_view refresh_hash, std::string_view username,
                                        std::string_view client_id,
                                        std::string_view new_access_hash,
                                        std::string_view new_refresh_hash, UnixSeconds now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.begun()) return RefreshOutcome::unknown;
  Query current(db_,
                "SELECT grant_id FROM oauth_grants WHERE refresh_hash = ? AND username = ? AND "
                "client_id = ? AND refresh_expires > ?");
  current.bind(1, refresh_hash).bind(2, username).bind(3, client_id).bind(4, now);
  if (current.step() == SQLITE_ROW) {
    std::string grant_id = current.text(0);
    Query used(db_, "INSERT INTO oauth_used_refresh(hash, grant_id, expires) VALUES(?, ?, ?)");
    Query update(db_,
                 "UPDATE oauth_grants SET refresh_hash = ?, refresh_expires = ?, last_used = ? "
                 "WHERE grant_id = ?");
    Query access(db_, "INSERT INTO oauth_access(hash, grant_id, expires) VALUES(?, ?, ?)");
    bool ok =
        used.bind(1, refresh_hash).bind(2, grant_id).bind(3, now + kRefreshLifetime).run() &&
        update.bind(1, new_refresh_hash)
            .bind(2, now + kRefreshLifetime)
            .bind(3, now)
            .bind(4, grant_id)
            .run() &&
        access.bind(1, new_access_hash).bind(2, grant_id).bind(3, now + kAccessLifetime).run();
    if (ok && tx.commit()) return RefreshOutcome::rotated;
    return RefreshOutcome::unknown;
  }
  // A refresh token exchanged before means two parties hold the grant: neither keeps it.
  Query old(db_, "SELECT grant_id FROM oauth_used_refresh WHERE hash = ?");
  old.bind(1, refresh_hash);
  if (old.step() == SQLITE_ROW) {
    std::string grant_id = old.text(0);
    if (delete_grant_rows(db_, grant_id) && tx.commit()) return RefreshOutcome::reused;
  }
  return RefreshOutcome::unknown;
}

std::vector<GrantInfo> SqliteGrantStore::grants(std::string_view username) {
  std::lock_guard lock(mutex_);
  std::vector<GrantInfo> out;
  Query q(db_,
          "SELECT client_id, client_name, client_site, created, last_used FROM oauth_grants "
          "WHERE username = ? ORDER BY created");
  q.bind(1, username);
  while (q.step() == SQLITE_ROW) {
    out.push_back(GrantInfo{q.text(0), q.text(1), q.text(2), q.integer(3), q.integer(4)});
  }
  return out;
}

Status SqliteGrantStore::revoke_client(std::string_view username, std::string_view client_id) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.begun()) return make_error(sqlite3_errmsg(db_));
  std::vector<std::string> ids;
  {
    Query q(db_, "SELECT grant_id FROM oauth_grants WHERE username = ? AND client_id = ?");
    q.bind(1, username).bind(2, client_id);
    while (q.step() == SQLITE_ROW) ids.push_back(q.text(0));
  }
  for (const auto& id : ids) {
    if (auto removed = delete_grant_rows(db_, id); !removed) return removed;
  }
  if (!tx.commit()) return make_error(sqlite3_errmsg(db_));
  return Ok{};
}

bool SqliteGrantStore::address_only(std::string_view username) {
  std::lock_guard lock(mutex_);
  Query q(db_, "SELECT address_only FROM oauth_endpoints WHERE username = ?");
  q.bind(1, username);
  return q.step() == SQLITE_ROW && q.integer(0) != 0;
}

Status SqliteGrantStore::set_address_only(std::string_view username, bool allowed) {
  std::lock_guard lock(mutex_);
  // Off is the default: the row goes rather than holding a 0.
  Query q(db_, allowed ? "INSERT INTO oauth_endpoints(username, address_only) VALUES(?, 1) "
                         "ON CONFLICT(username) DO UPDATE SET address_only = 1"
                       : "DELETE FROM oauth_endpoints WHERE username = ?");
  if (!q.bind(1, username).run()) return make_error(q.error());
  return Ok{};
}

void SqliteGrantStore::expire(UnixSeconds now) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_);
  if (!tx.begun()) return;
  Query(db_, "DELETE FROM oauth_codes WHERE expires <= ?").bind(1, now).run();
  Query(db_, "DELETE FROM oauth_access WHERE expires <= ?").bind(1, now).run();
  Query(db_, "DELETE FROM oauth_used_refresh WHERE expires <= ?").bind(1, now).run();
  std::vector<std::string> ended;
  {
    Query q(db_, "SELECT grant_id FROM oauth_grants WHERE refresh_expires <= ?");
    q.bind(1, now);
    while (q.step() == SQLITE_ROW) ended.push_back(q.text(0));
  }
  for (const auto& id : ended) (void)delete_grant_rows(db_, id);
  Query(db_,
        "DELETE FROM oauth_clients WHERE last_used <= ? AND NOT EXISTS (SELECT 1 FROM "
        "oauth_grants g WHERE g.client_id = oauth_clients.client_id)")
      .bind(1, now - kUnusedClientLifetime)
      .run();
  tx.commit();
}

}  // namespace corvane::relay
