#include "relay/storage/account_sessions.h"

#include <algorithm>

#include "relay/text_util.h"

namespace corvane::relay {

AccountSessionTable::AccountSessionTable(AccountSessionLimits limits) : limits_(limits) {
  limits_.max_per_user = std::max<std::size_t>(limits_.max_per_user, 1);
  limits_.max_sessions = std::max<std::size_t>(limits_.max_sessions, 1);
}

void AccountSessionTable::erase(Sessions::iterator it) {
  auto user = by_user_.find(it->second.username);
  if (user != by_user_.end()) {
    std::erase(user->second, it->first);
    if (user->second.empty()) by_user_.erase(user);
  }
  sessions_.erase(it);
}

Result<std::string> AccountSessionTable::create(const std::string& username, TimePoint now) {
  if (auto mine = by_user_.find(username);
      mine != by_user_.end() && mine->second.size() >= limits_.max_per_user) {
    // The user's own oldest session makes room; no other user's ever does.
    const auto& ids = mine->second;
    std::string oldest =
        *std::min_element(ids.begin(), ids.end(), [&](const auto& a, const auto& b) {
          return sessions_.at(a).created < sessions_.at(b).created;
        });
    erase(sessions_.find(oldest));
  }
  if (sessions_.size() >= limits_.max_sessions) sweep(now);
  if (sessions_.size() >= limits_.max_sessions) return make_error("too many sessions");
  for (;;) {
    auto id = random_session_id();
    if (!id) return make_error(id.error());
    if (sessions_.emplace(*id, Session{username, now}).second) {
      by_user_[username].push_back(*id);
      return *id;
    }
  }
}

std::optional<std::string> AccountSessionTable::user_of(std::string_view id, TimePoint now) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (now - it->second.created >= limits_.lifetime) {
    erase(it);
    return std::nullopt;
  }
  return it->second.username;
}

void AccountSessionTable::sweep(TimePoint now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (now - it->second.created >= limits_.lifetime) erase(it);
    it = next;
  }
}

LoginCodeTable::LoginCodeTable(std::size_t max_codes, Duration lifetime)
    : max_codes_(std::max<std::size_t>(max_codes, 1)), lifetime_(lifetime) {}

void LoginCodeTable::erase(Codes::iterator it) {
  auto user = by_user_.find(it->second.username);
  if (user != by_user_.end()) {
    std::erase(user->second, it->first);
    if (user->second.empty()) by_user_.erase(user);
  }
  codes_.erase(it);
}

Result<std::string> LoginCodeTable::issue(const std::string& username, TimePoint now) {
  // Issued in order, so the user's first code is the oldest.
  if (auto mine = by_user_.find(username);
      mine != by_user_.end() && mine->second.size() >= kLoginCodesPerUser) {
    erase(codes_.find(mine->second.front()));
  }
  if (codes_.size() >= max_codes_) sweep(now);
  if (codes_.size() >= max_codes_) return make_error("too many login codes");
  for (;;) {
    auto code = random_token();
    if (!code) return make_error(code.error());
    std::string key = sha256_hex(*code);
    if (codes_.emplace(key, Code{username, now}).second) {
      by_user_[username].push_back(std::move(key));
      return code;
    }
  }
}

std::optional<std::string> LoginCodeTable::redeem(std::string_view code, TimePoint now) {
  auto it = codes_.find(sha256_hex(code));
  if (it == codes_.end()) return std::nullopt;
  std::optional<std::string> user;
  if (now - it->second.issued < lifetime_) user = it->second.username;
  erase(it);
  return user;
}

void LoginCodeTable::sweep(TimePoint now) {
  for (auto it = codes_.begin(); it != codes_.end();) {
    auto next = std::next(it);
    if (now - it->second.issued >= lifetime_) erase(it);
    it = next;
  }
}

LocalAccountSessions::LocalAccountSessions(AccountSessionLimits limits)
    : table_(limits), codes_(limits.max_sessions) {}

// Each answer is computed under the mutex and delivered after it is released: done may call
// back into the store.
void LocalAccountSessions::create(const std::string& username, TimePoint now, Created done) {
  std::unique_lock lock(mutex_);
  auto created = table_.create(username, now);
  lock.unlock();
  done(std::move(created));
}

void LocalAccountSessions::user_of(std::string_view id, TimePoint now, Found done) {
  std::unique_lock lock(mutex_);
  auto user = table_.user_of(id, now);
  lock.unlock();
  done(std::move(user));
}

void LocalAccountSessions::issue_login_code(const std::string& username, TimePoint now,
                                            Created done) {
  std::unique_lock lock(mutex_);
  auto issued = codes_.issue(username, now);
  lock.unlock();
  done(std::move(issued));
}

void LocalAccountSessions::redeem_login_code(std::string_view code, TimePoint now, Found done) {
  std::unique_lock lock(mutex_);
  auto user = codes_.redeem(code, now);
  lock.unlock();
  done(std::move(user));
}

void LocalAccountSessions::sweep(TimePoint now) {
  std::lock_guard lock(mutex_);
  table_.sweep(now);
  codes_.sweep(now);
}

}  // namespace corvane::relay
