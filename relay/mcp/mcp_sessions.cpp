#include "relay/mcp/mcp_sessions.h"

#include <algorithm>

#include "relay/text_util.h"

namespace corvane::relay {

McpSessionTable::McpSessionTable(Duration idle, std::size_t max_sessions, std::size_t max_per_user,
                                 bool refresh)
    : idle_(idle),
      max_sessions_(std::max<std::size_t>(max_sessions, 1)),
      max_per_user_(std::max<std::size_t>(max_per_user, 1)),
      refresh_(refresh) {}

void McpSessionTable::erase(Sessions::iterator it) {
  auto user = by_user_.find(it->second.username);
  if (user != by_user_.end()) {
    std::erase(user->second, it->first);
    if (user->second.empty()) by_user_.erase(user);
  }
  sessions_.erase(it);
}

Result<std::string> McpSessionTable::create(const std::string& username, TimePoint now) {
  if (auto mine = by_user_.find(username);
      mine != by_user_.end() && mine->second.size() >= max_per_user_) {
    // The user's own least recently used session makes room; no other user's ever does.
    const auto& ids = mine->second;
    std::string oldest =
        *std::min_element(ids.begin(), ids.end(), [&](const auto& a, const auto& b) {
          return sessions_.at(a).last_used < sessions_.at(b).last_used;
        });
    erase(sessions_.find(oldest));
  }
  if (sessions_.size() >= max_sessions_) sweep(now);
  if (sessions_.size() >= max_sessions_) return make_error("too many sessions");
  for (;;) {
    auto id = random_session_id();
    if (!id) return make_error(id.error());
    if (sessions_.emplace(*id, Session{username, now}).second) {
      by_user_[username].push_back(*id);
      return *id;
    }
  }
}

std::optional<std::string> McpSessionTable::user_of(std::string_view id, TimePoint now) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (now - it->second.last_used >= idle_) {
    erase(it);
    return std::nullopt;
  }
  if (refresh_) it->second.last_used = now;
  return it->second.username;
}

bool McpSessionTable::touch(std::string_view id, std::string_view username, TimePoint now) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  if (now - it->second.last_used >= idle_) {
    erase(it);
    return false;
  }
  if (it->second.username != username) return false;
  if (refresh_) it->second.last_used = now;
  return true;
}

bool McpSessionTable::remove(std::string_view id, std::string_view username, TimePoint now) {
  if (!touch(id, username, now)) return false;
  erase(sessions_.find(id));
  return true;
}

void McpSessionTable::sweep(TimePoint now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    auto next = std::next(it);
    if (now - it->second.last_used >= idle_) erase(it);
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

LocalSessionStore::LocalSessionStore(Options options)
    : mcp_(options.mcp_idle, options.max_sessions, options.max_sessions_per_user),
      account_(options.account_lifetime, options.max_sessions, 4, false),
      codes_(options.max_sessions) {}

// Each answer is computed under the mutex and delivered after it is released: done may call
// back into the store.
void LocalSessionStore::create(const std::string& username, TimePoint now, Created done) {
  std::unique_lock lock(mutex_);
  auto created = mcp_.create(username, now);
  lock.unlock();
  done(std::move(created));
}

void LocalSessionStore::touch(std::string_view id, std::string_view username, TimePoint now,
                              Checked done) {
  std::unique_lock lock(mutex_);
  bool live = mcp_.touch(id, username, now);
  lock.unlock();
  done(live ? SessionCheck::found : SessionCheck::not_found);
}

void LocalSessionStore::remove(std::string_view id, std::string_view username, TimePoint now,
                               Checked done) {
  std::unique_lock lock(mutex_);
  bool removed = mcp_.remove(id, username, now);
  lock.unlock();
  done(removed ? SessionCheck::found : SessionCheck::not_found);
}

void LocalSessionStore::create_account_session(const std::string& username, TimePoint now,
                                               Created done) {
  std::unique_lock lock(mutex_);
  auto created = account_.create(username, now);
  lock.unlock();
  done(std::move(created));
}

void LocalSessionStore::account_user(std::string_view id, TimePoint now, Found done) {
  std::unique_lock lock(mutex_);
  auto user = account_.user_of(id, now);
  lock.unlock();
  done(std::move(user));
}

void LocalSessionStore::issue_login_code(const std::string& username, TimePoint now, Created done) {
  std::unique_lock lock(mutex_);
  auto issued = codes_.issue(username, now);
  lock.unlock();
  done(std::move(issued));
}

void LocalSessionStore::redeem_login_code(std::string_view code, TimePoint now, Found done) {
  std::unique_lock lock(mutex_);
  auto user = codes_.redeem(code, now);
  lock.unlock();
  done(std::move(user));
}

void LocalSessionStore::sweep(TimePoint now) {
  std::lock_guard lock(mutex_);
  mcp_.sweep(now);
  account_.sweep(now);
  codes_.sweep(now);
}

}  // namespace corvane::relay
