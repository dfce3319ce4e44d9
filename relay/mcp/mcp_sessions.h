#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "relay/clock.h"

namespace corvane::relay {

// Where the relay keeps its client sessions: the MCP sessions (Mcp-Session-Id) of AI clients and
// the account page's sessions. A cluster keeps them in a shared store so that any node can serve
// any request. Every member may be called from any io thread at once and never waits on I/O:
// each answers through done, exactly once, either before it returns or later from another
// thread (a store that must ask the network first).
// What a store found when asked about a session. unknown: it could not find out (a shared store
// whose servers did not answer in time), so the session may well be live; the client hears that
// the node cannot check, never that its session is gone.
enum class SessionCheck { found, not_found, unknown };

class McpSessionStore {
 public:
  using Created = std::function<void(Result<std::string>)>;
  using Checked = std::function<void(SessionCheck)>;
  using Found = std::function<void(std::optional<std::string>)>;

  virtual ~McpSessionStore() = default;
  // A new session of username: its identifier, or why there is none.
  virtual void create(const std::string& username, TimePoint now, Created done) = 0;
  // found when id is a live session of username, and refreshes it.
  virtual void touch(std::string_view id, std::string_view username, TimePoint now,
                     Checked done) = 0;
  // Ends a live session of username (found); not_found when there is none.
  virtual void remove(std::string_view id, std::string_view username, TimePoint now,
                      Checked done) = 0;

  // A session of the account page of username, which lives a fixed time from now (never
  // refreshed): its random identifier travels in the cookie instead of the device token.
  virtual void create_account_session(const std::string& username, TimePoint now, Created done) = 0;
  // The user name of a live account session.
  virtual void account_user(std::string_view id, TimePoint now, Found done) = 0;

  // A one-time login code for the account page of username, which the device asked for over
  // its connection: valid kLoginCodeLifetime from now, for one redemption, on every node. Only
  // its hash is kept.
  virtual void issue_login_code(const std::string& username, TimePoint now, Created done) = 0;
  // The user name of a live code that no one has redeemed yet; the code is spent from then on,
  // and a second redemption (on any node) finds nothing. A store that cannot tell answers
  // nothing too: the browser is then asked to open the page again from the window.
  virtual void redeem_login_code(std::string_view code, TimePoint now, Found done) = 0;
  // False when this store cannot issue codes at all: the relay then does not offer them.
  virtual bool issues_login_codes() const { return true; }

  // Forgets every expired session.
  virtual void sweep(TimePoint now) = 0;
};

// Sessions of one kind, each belonging to one user. Bounded per user and in total: a user
// beyond the per-user bound ends their own least recently used session; a full table refuses new
// sessions rather than ending another user's. Not thread-safe.
class McpSessionTable {
 public:
  // Sessions live `idle` after their last use, or, with refresh false, `idle` after creation.
  McpSessionTable(Duration idle, std::size_t max_sessions = 100000, std::size_t max_per_user = 64,
                  bool refresh = true);

  Result<std::string> create(const std::string& username, TimePoint now);
  // True when id is a live session of username; refreshes it. An expired session is removed.
  bool touch(std::string_view id, std::string_view username, TimePoint now);
  // The user of a live session (refreshing it); nullopt when there is none.
  std::optional<std::string> user_of(std::string_view id, TimePoint now);
  // Ends a live session of username; false when there is none.
  bool remove(std::string_view id, std::string_view username, TimePoint now);
  void sweep(TimePoint now);
  std::size_t size() const { return sessions_.size(); }

 private:
  struct Session {
    std::string username;
    TimePoint last_used;
  };
  // Finds a key by string_view without building a std::string: the lookup of every request
  // (touch) allocates nothing while the store's mutex is held, so it never waits there for an
  // allocator arena that the other io threads share.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  using Sessions = std::unordered_map<std::string, Session, KeyHash, std::equal_to<>>;
  void erase(Sessions::iterator it);

  Duration idle_;
  std::size_t max_sessions_;
  std::size_t max_per_user_;
  bool refresh_;
  Sessions sessions_;
  std::unordered_map<std::string, std::vector<std::string>> by_user_;
};

// How long a login code stays redeemable after it was issued.
inline constexpr Duration kLoginCodeLifetime = std::chrono::seconds(60);
// Codes of one user at once: a new one beyond this spends the user's oldest.
inline constexpr std::size_t kLoginCodesPerUser = 4;

// One-time login codes kept by their SHA-256, each spent by its first redemption or when its
// lifetime is over. Bounded per user (kLoginCodesPerUser) and in total. Not thread-safe.
class LoginCodeTable {
 public:
  explicit LoginCodeTable(std::size_t max_codes = 100000, Duration lifetime = kLoginCodeLifetime);

  Result<std::string> issue(const std::string& username, TimePoint now);
  // The user of a live, unspent code, which is spent by this call; nullopt otherwise.
  std::optional<std::string> redeem(std::string_view code, TimePoint now);
  void sweep(TimePoint now);
  std::size_t size() const { return codes_.size(); }

 private:
  struct Code {
    std::string username;
    TimePoint issued;
  };
  using Codes = std::unordered_map<std::string, Code>;  // by the code's SHA-256
  void erase(Codes::iterator it);

  std::size_t max_codes_;
  Duration lifetime_;
  Codes codes_;
  std::unordered_map<std::string, std::vector<std::string>> by_user_;
};

// What every session store bounds, alike on one machine and in a cluster.
struct SessionLimits {
  Duration mcp_idle = std::chrono::minutes(30);
  std::size_t max_sessions = 100000;
  std::size_t max_sessions_per_user = 64;
  Duration account_lifetime = std::chrono::minutes(10);
};

// McpSessionStore in this process's memory: two McpSessionTables behind a mutex. Every done is
// called before the member returns, on the caller's thread, with the mutex released.
class LocalSessionStore final : public McpSessionStore {
 public:
  using Options = SessionLimits;
  explicit LocalSessionStore(Options options);

  void create(const std::string& username, TimePoint now, Created done) override;
  void touch(std::string_view id, std::string_view username, TimePoint now, Checked done) override;
  void remove(std::string_view id, std::string_view username, TimePoint now, Checked done) override;
  void create_account_session(const std::string& username, TimePoint now, Created done) override;
  void account_user(std::string_view id, TimePoint now, Found done) override;
  void issue_login_code(const std::string& username, TimePoint now, Created done) override;
  void redeem_login_code(std::string_view code, TimePoint now, Found done) override;
  void sweep(TimePoint now) override;

 private:
  std::mutex mutex_;
  McpSessionTable mcp_;
  McpSessionTable account_;
  LoginCodeTable codes_;
};

}  // namespace corvane::relay
