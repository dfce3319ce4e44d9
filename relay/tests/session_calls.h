#pragma once

#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "relay/storage/account_sessions.h"

namespace corvane::relay::session_calls {

// AccountSessionStore's answers, waited for: a store may answer on another thread.
template <typename T, typename Call>
T wait_for(Call call) {
  std::promise<T> answer;
  auto got = answer.get_future();
  call([&answer](T value) { answer.set_value(std::move(value)); });
  return got.get();
}

inline Result<std::string> create(AccountSessionStore& store, const std::string& username,
                                  TimePoint now) {
  return wait_for<Result<std::string>>(
      [&](AccountSessionStore::Created done) { store.create(username, now, std::move(done)); });
}

inline std::optional<std::string> user_of(AccountSessionStore& store, std::string_view id,
                                          TimePoint now) {
  return wait_for<std::optional<std::string>>(
      [&](AccountSessionStore::Found done) { store.user_of(id, now, std::move(done)); });
}

inline Result<std::string> issue_code(AccountSessionStore& store, const std::string& username,
                                      TimePoint now) {
  return wait_for<Result<std::string>>([&](AccountSessionStore::Created done) {
    store.issue_login_code(username, now, std::move(done));
  });
}

inline std::optional<std::string> redeem_code(AccountSessionStore& store, std::string_view code,
                                              TimePoint now) {
  return wait_for<std::optional<std::string>>([&](AccountSessionStore::Found done) {
    store.redeem_login_code(code, now, std::move(done));
  });
}

}  // namespace corvane::relay::session_calls
