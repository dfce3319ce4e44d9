#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "relay/auth/client_metadata.h"

struct sqlite3;

namespace corvane::relay {

// Times of the sign-in records are Unix seconds: they outlive a process and are compared on
// every node.
using UnixSeconds = std::int64_t;

inline constexpr UnixSeconds kCodeLifetime = UnixSeconds{5} * 60;
inline constexpr UnixSeconds kAccessLifetime = UnixSeconds{60} * 60;
inline constexpr UnixSeconds kRefreshLifetime = UnixSeconds{30} * 24 * 60 * 60;
// A registered client that no grant names is forgotten after this long unused.
inline constexpr UnixSeconds kUnusedClientLifetime = UnixSeconds{24} * 60 * 60;

// A client registered through RFC 7591 at one endpoint.
struct StoredClient {
  std::string client_id;
  std::string username;
  ClientMetadata metadata;
};

// What an authorization code stands for until it is exchanged.
struct CodeGrant {
  std::string username;
  std::string client_id;
  std::string client_name;
  std::string client_site;
  std::string redirect_uri;
  std::string code_challenge;
  std::string scope;
  UnixSeconds expires = 0;
};

// One client the owner allowed, as the window lists it.
struct GrantInfo {
  std::string client_id;
  std::string client_name;
  std::string client_site;
  UnixSeconds created = 0;
  UnixSeconds last_used = 0;
};

enum class RefreshOutcome {
  rotated,  // the new pair replaces the old one
  reused,   // the token was exchanged before: the whole grant is revoked
  unknown,  // no such token (expired, revoked, another endpoint or client)
};

// Clients, codes and grants of every endpoint. Every secret (code, access token, refresh
// token) is kept as its SHA-256 only. Callable from any thread; the answers are of the store
// at the moment of the call, so a record removed by another process (corvane-relay revoke) or
// node stops working at once.
class GrantStore {
 public:
  virtual ~GrantStore() = default;

  virtual Status add_client(const StoredClient& client, UnixSeconds now) = 0;
  // A registered client of this endpoint; marks it used.
  virtual std::optional<StoredClient> find_client(std::string_view username,
                                                  std::string_view client_id, UnixSeconds now) = 0;

  virtual Status put_code(std::string_view code_hash, const CodeGrant& grant) = 0;
  // The code's grant at this endpoint, removed in the same step: a code is exchanged once at
  // most.
  virtual std::optional<CodeGrant> take_code(std::string_view code_hash, std::string_view username,
                                             UnixSeconds now) = 0;

  // A new grant for the code's client, with its first tokens.
  virtual Status add_grant(const CodeGrant& grant, std::string_view access_hash,
                           std::string_view refresh_hash, UnixSeconds now) = 0;
  // The client_id of a valid access token of this endpoint; marks the grant used.
  virtual std::optional<std::string> check_access(std::string_view access_hash,
                                                  std::string_view username, UnixSeconds now) = 0;
  virtual RefreshOutcome rotate(std::string_view refresh_hash, std::string_view username,
                                std::string_view client_id, std::string_view new_access_hash,
                                std::string_view new_refresh_hash, UnixSeconds now) = 0;

  virtual std::vector<GrantInfo> grants(std::string_view username) = 0;
  // Ends every token of the client at this endpoint. Removing nothing is not an error.
  virtual Status revoke_client(std::string_view username, std::string_view client_id) = 0;
  // Drops expired codes and tokens and clients unused for long.
  virtual void expire(UnixSeconds now) = 0;

  // The owner's per-endpoint choice to let AI clients in with the address alone even where
  // sign-in is required; off until set.
  virtual bool address_only(std::string_view username) = 0;
  virtual Status set_address_only(std::string_view username, bool allowed) = 0;
};

// The records in tables of the relay's SQLite database, beside the registrations (so that a
// backup holds both and `corvane-relay revoke` ends both in one transaction). One connection
// under a mutex; each call is one short transaction.
class SqliteGrantStore final : public GrantStore {
 public:
  static Result<std::unique_ptr<SqliteGrantStore>> open(const std::filesystem::path& path);
  ~SqliteGrantStore() override;
  SqliteGrantStore(const SqliteGrantStore&) = delete;
  SqliteGrantStore& operator=(const SqliteGrantStore&) = delete;

  Status add_client(const StoredClient& client, UnixSeconds now) override;
  std::optional<StoredClient> find_client(std::string_view username, std::string_view client_id,
                                          UnixSeconds now) override;
  Status put_code(std::string_view code_hash, const CodeGrant& grant) override;
  std::optional<CodeGrant> take_code(std::string_view code_hash, std::string_view username,
                                     UnixSeconds now) override;
  Status add_grant(const CodeGrant& grant, std::string_view access_hash,
                   std::string_view refresh_hash, UnixSeconds now) override;
  std::optional<std::string> check_access(std::string_view access_hash, std::string_view username,
                                          UnixSeconds now) override;
  RefreshOutcome rotate(std::string_view refresh_hash, std::string_view username,
                        std::string_view client_id, std::string_view new_access_hash,
                        std::string_view new_refresh_hash, UnixSeconds now) override;
  std::vector<GrantInfo> grants(std::string_view username) override;
  Status revoke_client(std::string_view username, std::string_view client_id) override;
  void expire(UnixSeconds now) override;
  bool address_only(std::string_view username) override;
  Status set_address_only(std::string_view username, bool allowed) override;

 private:
  explicit SqliteGrantStore(sqlite3* db) : db_(db) {}
  std::mutex mutex_;
  sqlite3* db_;
};

// The stored forms of a client's metadata and of a code's grant (without its expiry, which
// stores keep beside it).
std::string metadata_json(const ClientMetadata& m);
std::optional<ClientMetadata> metadata_from_json(const std::string& text);
std::string grant_json(const CodeGrant& g);
std::optional<CodeGrant> grant_from_json(const std::string& text, UnixSeconds expires);

// Creates the sign-in tables in db when missing.
Status create_grant_tables(sqlite3* db);
// Removes every sign-in record of username from db, inside the caller's transaction.
Status remove_user_grants(sqlite3* db, std::string_view username);

}  // namespace corvane::relay
