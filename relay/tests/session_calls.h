#pragma once

#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "relay/mcp/mcp_sessions.h"

namespace corvane::relay::session_calls {

// McpSessionStore's answers, waited for: a store may answer on another thread.
template <typename T, typename Call>
T wait_for(Call call) {
  std::promise<T> answer;
  auto got = answer.get_future();
  call([&answer](T value) { answer.set_value(std::move(value)); });
  return got.get();
}

inline Result<std::string> create(McpSessionStore& store, const std::string& username,
                                  TimePoint now) {
  return wait_for<Result<std::string>>(
      [&](McpSessionStore::Created done) { store.create(username, now, std::move(done)); });
}

inline SessionCheck check(McpSessionStore& store, std::string_view id, std::string_view username,
                          TimePoint now) {
  return wait_for<SessionCheck>(
      [&](McpSessionStore::Checked done) { store.touch(id, username, now, std::move(done)); });
}

// True when the session was found live.
inline bool touch(McpSessionStore& store, std::string_view id, std::string_view username,
                  TimePoint now) {
  return check(store, id, username, now) == SessionCheck::found;
}

// True when a live session was found and ended.
inline bool remove(McpSessionStore& store, std::string_view id, std::string_view username,
                   TimePoint now) {
  return wait_for<SessionCheck>([&](McpSessionStore::Checked done) {
           store.remove(id, username, now, std::move(done));
         }) == SessionCheck::found;
}

inline Result<std::string> create_account(McpSessionStore& store, const std::string& username,
                                          TimePoint now) {
  return wait_for<Result<std::string>>([&](McpSessionStore::Created done) {
    store.create_account_session(username, now, std::move(done));
  });
}

inline std::optional<std::string> account_user(McpSessionStore& store, std::string_view id,
                                               TimePoint now) {
  return wait_for<std::optional<std::string>>(
      [&](McpSessionStore::Found done) { store.account_user(id, now, std::move(done)); });
}

inline Result<std::string> issue_code(McpSessionStore& store, const std::string& username,
                                      TimePoint now) {
  return wait_for<Result<std::string>>([&](McpSessionStore::Created done) {
    store.issue_login_code(username, now, std::move(done));
  });
}

inline std::optional<std::string> redeem_code(McpSessionStore& store, std::string_view code,
                                              TimePoint now) {
  return wait_for<std::optional<std::string>>(
      [&](McpSessionStore::Found done) { store.redeem_login_code(code, now, std::move(done)); });
}

}  // namespace corvane::relay::session_calls
