#include "relay/storage/account_sessions.h"

#include <gtest/gtest.h>

#include <vector>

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

TEST(RelayLoginCodes, AreSpentByTheirFirstRedemptionAndAWrongCodeSpendsNothing) {
  LocalAccountSessions store;
  TimePoint t0{};
  auto code = session_calls::issue_code(store, "alice", t0).value();
  // URL-safe, and as long as a device token: nothing to guess.
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(
      code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  for (const std::string& wrong :
       {std::string(), std::string("alice"), code.substr(1), code + "A", std::string(43, 'A')}) {
    EXPECT_EQ(session_calls::redeem_code(store, wrong, t0), std::nullopt) << wrong;
  }
  EXPECT_EQ(session_calls::redeem_code(store, code, t0 + seconds(1)), "alice");
  EXPECT_EQ(session_calls::redeem_code(store, code, t0 + seconds(1)), std::nullopt);
  // A code is no account session, and an account session no code.
  auto other = session_calls::issue_code(store, "alice", t0).value();
  EXPECT_EQ(session_calls::user_of(store, other, t0), std::nullopt);
  auto session = session_calls::create(store, "alice", t0).value();
  EXPECT_EQ(session_calls::redeem_code(store, session, t0), std::nullopt);
  EXPECT_EQ(session_calls::redeem_code(store, other, t0), "alice");
}

TEST(RelayLoginCodes, LiveSixtySecondsFromIssue) {
  LocalAccountSessions store;
  TimePoint t0{};
  struct Case {
    Duration after;
    bool redeemed;
  } cases[] = {{seconds(0), true}, {seconds(59), true}, {seconds(60), false}, {minutes(5), false}};
  for (const auto& c : cases) {
    auto code = session_calls::issue_code(store, "alice", t0).value();
    EXPECT_EQ(session_calls::redeem_code(store, code, t0 + c.after).has_value(), c.redeemed)
        << c.after.count();
  }
  // An expired code stays spent, and the sweep forgets what has expired.
  LoginCodeTable table;
  auto late = table.issue("alice", t0).value();
  auto kept = table.issue("bob", t0 + seconds(30)).value();
  EXPECT_EQ(table.redeem(late, t0 + seconds(60)), std::nullopt);
  EXPECT_EQ(table.redeem(late, t0), std::nullopt);
  table.issue("carol", t0).value();
  table.sweep(t0 + seconds(60));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.redeem(kept, t0 + seconds(89)), "bob");
}

TEST(RelayLoginCodes, AUsersFifthCodeSpendsTheirOldestAndAFullTableRefuses) {
  LoginCodeTable table(6);
  TimePoint t0{};
  std::vector<std::string> alice;
  for (int i = 0; i < 5; ++i) alice.push_back(table.issue("alice", t0 + seconds(i)).value());
  auto bob = table.issue("bob", t0).value();
  EXPECT_EQ(table.redeem(alice[0], t0 + seconds(5)), std::nullopt);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(table.redeem(alice[i], t0 + seconds(5)), "alice");
  for (const char* user : {"c", "d", "e", "f", "g"}) table.issue(user, t0 + seconds(5)).value();
  auto full = table.issue("h", t0 + seconds(5));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "too many login codes");
  EXPECT_EQ(table.redeem(bob, t0 + seconds(5)), "bob");
}

}  // namespace
}  // namespace corvane::relay
