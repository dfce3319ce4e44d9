#include "relay/mcp/session_ids.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "relay/text_util.h"
#include "support/temp_home.h"

namespace corvane::relay {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const WallClock::time_point t0{hours(24 * 365 * 57)};

TEST(McpSessionIds, AnIdIsAcceptedForItsUserAndLifeOnly) {
  SessionIds ids(std::string(kSessionKeySize, 'a'));
  std::string id = ids.mint("alice", Revision::r2025_06_18, t0).value();
  EXPECT_EQ(id.find("alice"), std::string::npos) << "the id names no user";
  for (char c : id) EXPECT_TRUE(c > 0x20 && c < 0x7f) << "visible ASCII only: " << id;
  EXPECT_NE(ids.mint("alice", Revision::r2025_06_18, t0).value(), id) << "each id is new";

  std::string tampered_mac = id;
  tampered_mac.back() = tampered_mac.back() == 'A' ? 'B' : 'A';
  std::string other_revision = id;
  other_revision.replace(other_revision.find("20250618"), 8, "20251125");
  std::string younger = id;
  auto time_at = younger.find('.', younger.find("20250618")) + 1;
  younger[time_at + 1] = younger[time_at + 1] == '9' ? '8' : '9';
  struct Case {
    const char* label;
    std::string id;
    std::string user;
    WallClock::time_point at;
    bool accepted;
  } cases[] = {
      {"its user", id, "alice", t0, true},
      {"after a day", id, "alice", t0 + hours(24), true},
      {"before its life ends", id, "alice", t0 + kSessionLifetime - seconds(1), true},
      {"once its life ended", id, "alice", t0 + kSessionLifetime, false},
      {"another user's endpoint", id, "bob", t0, false},
      {"a node a little behind", id, "alice", t0 - minutes(4), true},
      {"from the future", id, "alice", t0 - hours(1), false},
      {"another signature", tampered_mac, "alice", t0, false},
      {"another revision", other_revision, "alice", t0, false},
      {"another time", younger, "alice", t0 + hours(24 * 400), false},
      {"an old random id", "0123456789abcdef0123456789abcdef", "alice", t0, false},
      {"empty", "", "alice", t0, false},
      {"cut", id.substr(0, id.size() / 2), "alice", t0, false},
  };
  for (const auto& c : cases) {
    auto checked = ids.check(c.id, c.user, c.at);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.label;
    if (checked) {
      EXPECT_EQ(checked->revision, Revision::r2025_06_18) << c.label;
    }
  }
  SessionIds other_key(std::string(kSessionKeySize, 'b'));
  EXPECT_FALSE(other_key.check(id, "alice", t0)) << "another relay's key";
  SessionIds same_key(std::string(kSessionKeySize, 'a'));
  EXPECT_TRUE(same_key.check(id, "alice", t0)) << "a restart, or another node with the key";
}

TEST(McpSessionIds, TheKeyIsMadeOnceOwnerOnlyAndReadBack) {
  corvane::testing::TempHome home;
  auto file = home.path() / "data" / "mcp-session.key";
  auto made = load_or_create_session_key(file);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->size(), kSessionKeySize);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_or_create_session_key(file).value(), *made);
  std::ofstream(file, std::ios::trunc) << "short";
  EXPECT_FALSE(load_or_create_session_key(file)) << "a damaged key is never replaced silently";
}

TEST(McpSessionRevocations, AnEndedIdStaysEndedAcrossARestartUntilItsLifeEnds) {
  corvane::testing::TempHome home;
  auto file = home.path() / "ended-mcp-sessions";
  {
    auto list = LocalRevocations::open(file, t0).value();
    EXPECT_FALSE(list->revoked("a", t0));
    for (const char* id : {"a", "b"}) {
      bool stored = false;
      list->revoke(id, "alice", std::string(id) == "a" ? t0 + hours(1) : t0 + hours(48),
                   [&](Status s) { stored = s.ok(); });
      EXPECT_TRUE(stored) << id;
    }
    EXPECT_TRUE(list->revoked("a", t0));
    EXPECT_FALSE(list->revoked("a", t0 + hours(1)));
    EXPECT_FALSE(list->revoked("c", t0));
  }
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(" a\n"), std::string::npos) << "ids are kept only as hashes";
  auto reopened = LocalRevocations::open(file, t0 + hours(2)).value();
  EXPECT_FALSE(reopened->revoked("a", t0 + hours(2)));
  EXPECT_TRUE(reopened->revoked("b", t0 + hours(2)));
  std::ifstream compacted(file);
  std::string lines((std::istreambuf_iterator<char>(compacted)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << "ended entries are dropped";
}

// Whoever can reach an endpoint can mint ids and end them: the list keeps a bounded number of
// each endpoint, and in all, forgetting the earliest ended first.
TEST(McpSessionRevocations, TheListIsBoundedPerEndpointAndInAll) {
  EndedIds ended({.per_endpoint = 3, .total = 5});
  const auto until = t0 + hours(1);
  auto key = [](const std::string& name) { return sha256_hex(name); };
  for (int i = 0; i < 100; ++i) ended.add(key("m" + std::to_string(i)), "mallory", until);
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_TRUE(ended.holds(key("m99"), t0));
  EXPECT_FALSE(ended.holds(key("m96"), t0)) << "the endpoint's earliest ended is forgotten first";
  ended.add(key("a1"), "alice", until);
  ended.add(key("a2"), "alice", until);
  EXPECT_TRUE(ended.holds(key("a1"), t0)) << "another endpoint's entries count apart";
  ended.add(key("b1"), "bob", until);
  EXPECT_EQ(ended.size(), 5u);
  EXPECT_FALSE(ended.holds(key("m97"), t0)) << "in all, the earliest ended of all goes";
  EXPECT_TRUE(ended.holds(key("b1"), t0));
  ended.add(key("b2"), "bob", t0 + hours(3));
  ended.sweep(t0 + hours(2));
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended.holds(key("b2"), t0 + hours(2)));
}

TEST(McpSessionRevocations, TheFileKeepsTheBoundAndReadsLinesOfAnEarlierVersion) {
  corvane::testing::TempHome home;
  auto file = home.path() / "ended-mcp-sessions";
  // Its periodic sweep asks the system clock.
  const auto now = WallClock::now();
  const std::string earlier = sha256_hex("earlier");
  {
    std::ofstream out(file);
    out << std::chrono::duration_cast<std::chrono::seconds>((now + hours(5)).time_since_epoch())
               .count()
        << " " << earlier << "\n";
  }
  const EndedIds::Limits limits{.per_endpoint = 4, .total = 100};
  {
    auto list = LocalRevocations::open(file, now, limits).value();
    EXPECT_TRUE(list->revoked("earlier", now));
    for (int i = 0; i < 3000; ++i) {
      Status stored = make_error("not called");
      list->revoke("id" + std::to_string(i), "mallory", now + hours(1),
                   [&](Status s) { stored = s; });
      ASSERT_TRUE(stored.ok()) << stored.error();
    }
    EXPECT_TRUE(list->revoked("id2999", now));
    EXPECT_FALSE(list->revoked("id2995", now));
  }
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 2100) << "the file is written whole again";
  auto reopened = LocalRevocations::open(file, now, limits).value();
  EXPECT_TRUE(reopened->revoked("earlier", now));
  EXPECT_TRUE(reopened->revoked("id2999", now));
  EXPECT_TRUE(reopened->revoked("id2996", now));
  EXPECT_FALSE(reopened->revoked("id2995", now));
  std::ifstream compacted(file);
  std::string lines((std::istreambuf_iterator<char>(compacted)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 5);
}

}  // namespace
}  // namespace corvane::relay
