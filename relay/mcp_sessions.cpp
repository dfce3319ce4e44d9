#include "relay/mcp_sessions.h"

#include <algorithm>

#include "relay/text_util.h"

namespace corvane::relay {

McpSessionTable::McpSessionTable(Duration idle, std::size_t max_sessions)
    : idle_(idle), max_sessions_(std::max<std::size_t>(max_sessions, 1)) {}

Result<std::string> McpSessionTable::create(const std::string& username, TimePoint now) {
  if (sessions_.size() >= max_sessions_) sweep(now);
  if (sessions_.size() >= max_sessions_) {
    auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.last_used < b.second.last_used; });
    sessions_.erase(oldest);
  }
  for (;;) {
    auto id = random_session_id();
    if (!id) return make_error(id.error());
    if (sessions_.emplace(*id, Session{username, now}).second) return *id;
  }
}

bool McpSessionTable::touch(std::string_view id, std::string_view username, TimePoint now) {
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return false;
  if (now - it->second.last_used >= idle_) {
    sessions_.erase(it);
    return false;
  }
  if (it->second.username != username) return false;
  it->second.last_used = now;
  return true;
}

bool McpSessionTable::remove(std::string_view id, std::string_view username, TimePoint now) {
  if (!touch(id, username, now)) return false;
  sessions_.erase(std::string(id));
  return true;
}

void McpSessionTable::sweep(TimePoint now) {
  std::erase_if(sessions_,
                [&](const auto& entry) { return now - entry.second.last_used >= idle_; });
}

}  // namespace corvane::relay
