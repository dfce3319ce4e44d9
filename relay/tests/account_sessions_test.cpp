#include "relay/storage/account_sessions.h"

#include <gtest/gtest.h>

#include "relay/tests/session_calls.h"

namespace corvane::relay {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(RelayAccountSessions, LiveTenMinutesFromCreation) {
  LocalAccountSessions store;
  TimePoint t0{};
  auto id = session_calls::create(store, "alice", t0).value();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(session_calls::user_of(store, id, t0 + minutes(9)), "alice");
  EXPECT_EQ(session_calls::user_of(store, id, t0 + minutes(10)), std::nullopt)
      << "use does not extend it";
  EXPECT_EQ(session_calls::user_of(store, "alice", t0), std::nullopt);
}

TEST(RelayAccountSessions, SweepForgetsExpiredSessions) {
  AccountSessionTable table({.lifetime = minutes(10)});
  TimePoint t0{};
  table.create("a", t0).value();
  auto later = table.create("b", t0 + minutes(5)).value();
  table.sweep(t0 + minutes(10));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.user_of(later, t0 + minutes(10)), "b");
  table.sweep(t0 + minutes(15));
  EXPECT_EQ(table.size(), 0u);
}

// One user opening sessions without end ends only their own oldest; a full table refuses new
// ones rather than end another user's.
TEST(RelayAccountSessions, NoUserEndsAnotherUsersSession) {
  AccountSessionTable table({.lifetime = minutes(60), .max_per_user = 3, .max_sessions = 5});
  TimePoint t0{};
  auto victim = table.create("victim", t0).value();
  auto first = table.create("attacker", t0).value();
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(table.create("attacker", t0 + seconds(i)).ok());
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.user_of(first, t0 + seconds(1000)), std::nullopt) << "the oldest goes first";
  EXPECT_EQ(table.user_of(victim, t0 + seconds(1000)), "victim");
  table.create("b", t0 + seconds(1000)).value();
  auto full = table.create("c", t0 + seconds(1000));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "too many sessions");
  EXPECT_EQ(table.user_of(victim, t0 + seconds(1000)), "victim");
}

}  // namespace
}  // namespace corvane::relay
