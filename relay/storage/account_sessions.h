#pragma once

#include <chrono>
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

// Where the relay keeps the account page's sessions: a random identifier in a cookie, instead
// of the device token, for a fixed time after sign-in. A cluster keeps them in a shared store so
// that any node can serve the page. Every member may be called from any io thread at once and
// never waits on I/O: each answers through done, exactly once, either before it returns or later
// from another thread (a store that must ask the network first).
class AccountSessionStore {
 public:
  using Created = std::function<void(Result<std::string>)>;
  using Found = std::function<void(std::optional<std::string>)>;

  virtual ~AccountSessionStore() = default;
  // A new session of username, which lives a fixed time from now (never refreshed): its
  // identifier, or why there is none.
  virtual void create(const std::string& username, TimePoint now, Created done) = 0;
  // The user name of a live session; nullopt when there is none (or it cannot be found out:
  // the page asks the user to sign in again).
  virtual void user_of(std::string_view id, TimePoint now, Found done) = 0;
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
  // Forgets every expired session and code.
  virtual void sweep(TimePoint now) = 0;
};

// What every account session store bounds, alike on one machine and in a cluster.
struct AccountSessionLimits {
  Duration lifetime = std::chrono::minutes(10);
  // One a browser that opened the page lately: beyond it a user's oldest session ends.
  std::size_t max_per_user = 4;
  // In all: a full store refuses new sessions rather than ending another user's.
  std::size_t max_sessions = 100000;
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

// Sessions each belonging to one user, living a fixed time from creation. A user beyond the
// per-user bound ends their own oldest session; a full table refuses new sessions. Not
// thread-safe.
class AccountSessionTable {
 public:
  explicit AccountSessionTable(AccountSessionLimits limits);

  Result<std::string> create(const std::string& username, TimePoint now);
  // The user of a live session; nullopt when there is none. An expired session is removed.
  std::optional<std::string> user_of(std::string_view id, TimePoint now);
  void sweep(TimePoint now);
  std::size_t size() const { return sessions_.size(); }

 private:
  struct Session {
    std::string username;
    TimePoint created;
  };
  // Finds a key by string_view without building a std::string: a lookup allocates nothing
  // while the store's mutex is held.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  using Sessions = std::unordered_map<std::string, Session, KeyHash, std::equal_to<>>;
  void erase(Sessions::iterator it);

  AccountSessionLimits limits_;
  Sessions sessions_;
  std::unordered_map<std::string, std::vector<std::string>> by_user_;
};

// AccountSessionStore in this process's memory: an AccountSessionTable behind a mutex. Every
// done is called before the member returns, on the caller's thread, with the mutex released.
class LocalAccountSessions final : public AccountSessionStore {
 public:
  explicit LocalAccountSessions(AccountSessionLimits limits = {});

  void create(const std::string& username, TimePoint now, Created done) override;
  void user_of(std::string_view id, TimePoint now, Found done) override;
  void issue_login_code(const std::string& username, TimePoint now, Created done) override;
  void redeem_login_code(std::string_view code, TimePoint now, Found done) override;
  void sweep(TimePoint now) override;

 private:
  std::mutex mutex_;
  AccountSessionTable table_;
  LoginCodeTable codes_;
};

}  // namespace corvane::relay
