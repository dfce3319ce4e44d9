#include "relay/cluster/kv_sessions.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "relay/tests/nats_test_server.h"
#include "relay/tests/session_calls.h"

namespace corvane::relay::cluster {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
namespace calls = corvane::relay::session_calls;

// The time both nodes are told, moved by the test.
struct TestClock {
  std::atomic<Duration::rep> ticks{0};
  TimePoint now() const { return TimePoint(Duration(ticks.load())); }
  void set(TimePoint t) { ticks = t.time_since_epoch().count(); }
};

// Two relay nodes: each its own connection and its own store over the same buckets.
class KvSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
    clock.set(t0);
    for (auto* node : {&a, &b}) {
      auto client = server.connect(server.url());
      ASSERT_TRUE(client.ok()) << client.error();
      node->client = std::move(client.value());
      auto store = KvSessionStore::open(*node->client, options());
      ASSERT_TRUE(store.ok()) << store.error();
      node->store = std::move(store.value());
    }
    auto bucket = KvBucket::open(*a.client, {.name = "corvane_mcp_sessions", .replicas = 1});
    ASSERT_TRUE(bucket.ok()) << bucket.error();
    mcp_bucket = std::move(bucket.value());
  }

  KvSessionStore::Options options() {
    KvSessionStore::Options o;
    o.mcp_idle = minutes(30);
    o.max_sessions_per_user = 2;
    o.replicas = 1;
    // One worker: the store's writes happen in the order they were asked for, so a later
    // create that has finished shows that an earlier touch queued no write.
    o.workers = 1;
    o.clock = [this] { return clock.now(); };
    o.wall_clock = [this] { return std::chrono::system_clock::now() + wall_ahead.load(); };
    return o;
  }

  // The bucket's revision of a session; 0 when it holds none.
  std::uint64_t revision(const std::string& id) {
    auto entry = mcp_bucket->get_entry(session_key(id));
    return entry.ok() && entry->has_value() ? (*entry)->revision : 0;
  }

  struct Node {
    std::unique_ptr<NatsClient> client;
    std::unique_ptr<KvSessionStore> store;
  };
  NatsServer server;
  TestClock clock;
  // How far both nodes' wall clocks run ahead of the servers' (a login code's age).
  std::atomic<std::chrono::seconds> wall_ahead{std::chrono::seconds(0)};
  TimePoint t0 = TimePoint(std::chrono::hours(1000));
  Node a, b;
  std::unique_ptr<KvBucket> mcp_bucket;
};

// Work queued on a node whose NATS server stopped answering (a network cut that drops
// packets: the connection stays open, nothing comes back).
class KvSessionsCutOffTest : public KvSessionsTest {
 protected:
  // Answers of a batch of calls, counted as they arrive from any thread.
  struct Answers {
    std::mutex mutex;
    int created = 0;
    int created_failed = 0;
    int checked = 0;
    int checked_unknown = 0;
    int found = 0;
    int found_someone = 0;
    int total() {
      std::lock_guard lock(mutex);
      return created + checked + found;
    }
  };
  static constexpr int kEach = 40;

  void TearDown() override {
    if (stopped) server.thaw();
  }

  std::unique_ptr<KvSessionStore> open_store(Duration max_queue_wait) {
    auto settings = parse_nats_urls(server.url());
    EXPECT_TRUE(settings.ok());
    settings->kv_timeout = std::chrono::milliseconds(200);
    auto connected = server.connect(std::move(settings.value()));
    EXPECT_TRUE(connected.ok()) << connected.error();
    client = std::move(connected.value());
    KvSessionStore::Options o = options();
    o.max_queue_wait = max_queue_wait;
    auto store = KvSessionStore::open(*client, o);
    EXPECT_TRUE(store.ok()) << store.error();
    return store.ok() ? std::move(store.value()) : nullptr;
  }

  // Stops the server, then asks for creates, checks of sessions this node never saw (each a
  // read of the bucket) and account sessions likewise.
  std::shared_ptr<Answers> queue_batch(KvSessionStore& store) {
    EXPECT_TRUE(server.freeze());
    stopped = true;
    auto answers = std::make_shared<Answers>();
    for (int i = 0; i < kEach; ++i) {
      store.create("alice", clock.now(), [answers](Result<std::string> made) {
        std::lock_guard lock(answers->mutex);
        ++answers->created;
        if (!made) ++answers->created_failed;
      });
      store.touch("unknown-" + std::to_string(i), "alice", clock.now(),
                  [answers](SessionCheck checked) {
                    std::lock_guard lock(answers->mutex);
                    ++answers->checked;
                    if (checked == SessionCheck::unknown) ++answers->checked_unknown;
                  });
      store.account_user("unknown-" + std::to_string(i), clock.now(),
                         [answers](std::optional<std::string> user) {
                           std::lock_guard lock(answers->mutex);
                           ++answers->found;
                           if (user) ++answers->found_someone;
                         });
    }
    return answers;
  }

  static void expect_all_failed(Answers& answers) {
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.created, kEach);
    EXPECT_EQ(answers.created_failed, kEach);
    EXPECT_EQ(answers.checked, kEach);
    // Never "not found": the sessions may well live, the node could not ask.
    EXPECT_EQ(answers.checked_unknown, kEach);
    EXPECT_EQ(answers.found, kEach);
    EXPECT_EQ(answers.found_someone, 0);
  }

  // Once the server answers again, so does the store.
  void expect_serves_again(KvSessionStore& store) {
    server.thaw();
    stopped = false;
    EXPECT_TRUE(eventually([&] { return calls::create(store, "bob", clock.now()).ok(); }));
  }

  std::unique_ptr<NatsClient> client;
  bool stopped = false;
};

TEST_F(KvSessionsTest, MadeOnOneNodeValidOnTheOtherAtOnce) {
  // Asked right after the quorum write, before the other node's watch may have seen it: the
  // other node reads the session from the bucket.
  for (int i = 0; i < 20; ++i) {
    auto id = calls::create(*a.store, "alice", t0);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(calls::touch(*b.store, *id, "alice", t0)) << "round " << i;
    EXPECT_FALSE(calls::touch(*b.store, *id, "bob", t0)) << "another user's session";
    ASSERT_TRUE(calls::remove(*a.store, *id, "alice", t0));
  }
  EXPECT_EQ(calls::check(*b.store, "0123456789abcdef0123456789abcdef", "alice", t0),
            SessionCheck::not_found);
}

TEST_F(KvSessionsTest, EndedOnOneNodeGoneOnTheOther) {
  auto id = calls::create(*a.store, "alice", t0).value();
  ASSERT_TRUE(calls::touch(*a.store, id, "alice", t0));
  ASSERT_TRUE(calls::touch(*b.store, id, "alice", t0));
  EXPECT_FALSE(calls::remove(*b.store, id, "bob", t0)) << "only its own user ends it";
  // Due for a refresh on A, which must not bring the session back once B has ended it.
  clock.set(t0 + minutes(2));
  ASSERT_TRUE(calls::remove(*b.store, id, "alice", t0 + minutes(2)));
  EXPECT_FALSE(calls::touch(*b.store, id, "alice", t0 + minutes(2)));
  EXPECT_TRUE(eventually([&] { return !calls::touch(*a.store, id, "alice", t0 + minutes(2)); }));
  EXPECT_FALSE(calls::remove(*a.store, id, "alice", t0 + minutes(2)));
  EXPECT_EQ(revision(id), 0u);
}

TEST_F(KvSessionsTest, ExpiryIsWrittenAtMostOnceAMinute) {
  auto id = calls::create(*a.store, "alice", t0).value();
  ASSERT_TRUE(calls::touch(*b.store, id, "alice", t0));
  const std::uint64_t made = revision(id);
  ASSERT_NE(made, 0u);
  // A write through A's one worker, waited for: any write queued before it is done too.
  auto settle = [&](TimePoint t) { ASSERT_TRUE(calls::create(*a.store, "carol", t).ok()); };

  clock.set(t0 + seconds(59));
  EXPECT_TRUE(calls::touch(*a.store, id, "alice", t0 + seconds(59)));
  settle(t0 + seconds(59));
  EXPECT_EQ(revision(id), made) << "used within a minute of its last write: not written";

  clock.set(t0 + seconds(61));
  EXPECT_TRUE(calls::touch(*a.store, id, "alice", t0 + seconds(61)));
  EXPECT_TRUE(calls::touch(*a.store, id, "alice", t0 + seconds(62)));
  settle(t0 + seconds(62));
  const std::uint64_t refreshed = revision(id);
  EXPECT_GT(refreshed, made);
  EXPECT_TRUE(calls::touch(*a.store, id, "alice", t0 + seconds(100)));
  settle(t0 + seconds(100));
  EXPECT_EQ(revision(id), refreshed) << "one write for the minute";

  // B learns of the refresh from its watch: the session lives 30 minutes after it there too.
  const TimePoint late = t0 + seconds(61) + minutes(30) + seconds(30);
  clock.set(late);
  EXPECT_TRUE(eventually([&] { return calls::touch(*b.store, id, "alice", late); }));
  // That use may have been due for a refresh on B. A session that B ends after it is a barrier:
  // once A no longer knows it, A's watch has applied every earlier write of B. A node that
  // learned of a write only after the clock moved on would place it at the new time.
  auto barrier = calls::create(*b.store, "dave", late).value();
  ASSERT_TRUE(calls::touch(*a.store, barrier, "dave", late));
  ASSERT_TRUE(calls::remove(*b.store, barrier, "dave", late));
  EXPECT_TRUE(eventually([&] { return !calls::touch(*a.store, barrier, "dave", late); }));
  // Unused for longer than its lifetime since its last use: over on both nodes.
  const TimePoint over = late + minutes(32);
  clock.set(over);
  EXPECT_FALSE(calls::touch(*a.store, id, "alice", over));
  EXPECT_FALSE(calls::touch(*b.store, id, "alice", over));
}

TEST_F(KvSessionsTest, AUserBeyondTheCapEndsTheirOwnOldestSession) {
  auto bob = calls::create(*b.store, "bob", t0).value();
  auto first = calls::create(*a.store, "alice", t0).value();
  clock.set(t0 + seconds(1));
  auto second = calls::create(*a.store, "alice", t0 + seconds(1)).value();
  ASSERT_TRUE(calls::touch(*b.store, first, "alice", t0 + seconds(1)));
  clock.set(t0 + seconds(2));
  auto third = calls::create(*a.store, "alice", t0 + seconds(2)).value();
  EXPECT_FALSE(calls::touch(*a.store, first, "alice", t0 + seconds(2)));
  EXPECT_TRUE(eventually([&] { return !calls::touch(*b.store, first, "alice", t0 + seconds(2)); }));
  for (const auto& id : {second, third}) {
    EXPECT_TRUE(calls::touch(*a.store, id, "alice", t0 + seconds(2)));
    EXPECT_TRUE(calls::touch(*b.store, id, "alice", t0 + seconds(2)));
  }
  EXPECT_TRUE(calls::touch(*a.store, bob, "bob", t0 + seconds(2))) << "never another user's";
}

TEST_F(KvSessionsTest, AccountSessionsLiveTenMinutesOnEveryNode) {
  auto id = calls::create_account(*a.store, "alice", t0).value();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(calls::account_user(*b.store, id, t0 + minutes(9)), "alice");
  EXPECT_EQ(calls::account_user(*a.store, id, t0 + minutes(9)), "alice");
  EXPECT_EQ(calls::account_user(*b.store, id, t0 + minutes(10)), std::nullopt)
      << "use does not extend it";
  EXPECT_FALSE(calls::touch(*b.store, id, "alice", t0)) << "not an MCP session";
  EXPECT_EQ(calls::account_user(*b.store, "nope", t0), std::nullopt);
}

TEST_F(KvSessionsTest, KeysNameNeitherTheSessionNorTheUser) {
  auto id = calls::create(*a.store, "alice", t0).value();
  auto entry = mcp_bucket->get_entry(session_key(id));
  ASSERT_TRUE(entry.ok() && entry->has_value());
  EXPECT_EQ(session_key(id).find(id), std::string::npos);
  EXPECT_EQ((*entry)->value.find("alice"), std::string::npos);
  EXPECT_EQ((*entry)->value.find(id), std::string::npos);
}

TEST_F(KvSessionsTest, ALoginCodeIssuedOnOneNodeIsRedeemedOnceOnAnyNode) {
  for (int i = 0; i < 5; ++i) {
    auto code = calls::issue_code(*a.store, "alice", t0);
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(calls::redeem_code(*b.store, code->substr(1), t0), std::nullopt) << "a wrong code";
    EXPECT_EQ(calls::redeem_code(*b.store, *code, t0), "alice") << "round " << i;
    EXPECT_EQ(calls::redeem_code(*b.store, *code, t0), std::nullopt);
    EXPECT_EQ(calls::redeem_code(*a.store, *code, t0), std::nullopt);
  }
  EXPECT_EQ(calls::redeem_code(*a.store, "", t0), std::nullopt);
  // Kept by its hash only: neither the key nor the value holds the code.
  auto code = calls::issue_code(*b.store, "alice", t0).value();
  auto bucket = KvBucket::open(*a.client, {.name = "corvane_login_codes", .replicas = 1});
  ASSERT_TRUE(bucket.ok()) << bucket.error();
  auto entry = (*bucket)->get_entry(login_code_key(code));
  ASSERT_TRUE(entry.ok() && entry->has_value());
  EXPECT_EQ(login_code_key(code).find(code), std::string::npos);
  EXPECT_EQ((*entry)->value.find(code), std::string::npos);
}

TEST_F(KvSessionsTest, OfTwoNodesRedeemingOneCodeAtOnceExactlyOneGetsIt) {
  for (int i = 0; i < 10; ++i) {
    auto code = calls::issue_code(*a.store, "alice", t0).value();
    std::optional<std::string> on_a;
    std::thread other([&] { on_a = calls::redeem_code(*a.store, code, t0); });
    auto on_b = calls::redeem_code(*b.store, code, t0);
    other.join();
    EXPECT_NE(on_a.has_value(), on_b.has_value()) << "round " << i;
    EXPECT_EQ(on_a.value_or(on_b.value_or("")), "alice");
  }
}

TEST_F(KvSessionsTest, ALoginCodeLivesSixtySecondsOnEveryNode) {
  struct Case {
    std::chrono::seconds later;
    bool redeemed;
  } cases[] = {{seconds(58), true}, {seconds(60), false}, {seconds(3600), false}};
  for (const auto& c : cases) {
    wall_ahead = seconds(0);
    auto code = calls::issue_code(*a.store, "alice", t0).value();
    wall_ahead = c.later;
    EXPECT_EQ(calls::redeem_code(*b.store, code, t0).has_value(), c.redeemed) << c.later.count();
  }
}

TEST_F(KvSessionsCutOffTest, QueuedWorkEndsWithAnErrorWhenTheServerStopsAnswering) {
  // One worker, a key-value call of 200 ms each: the batch would take 24 s to drain through
  // NATS; every call that waited longer than the bound is answered without it.
  auto store = open_store(std::chrono::milliseconds(300));
  ASSERT_NE(store, nullptr);
  auto answers = queue_batch(*store);
  ASSERT_TRUE(eventually([&] { return answers->total() == 3 * kEach; }));
  expect_all_failed(*answers);
  expect_serves_again(*store);
}

TEST_F(KvSessionsCutOffTest, WaitingWorkFailsAtOnceWhenTheNodeIsCutOff) {
  auto store = open_store(std::chrono::hours(1));
  ASSERT_NE(store, nullptr);
  auto answers = queue_batch(*store);
  store->fail_waiting();
  // Answered before fail_waiting returned, but for the one call on the worker, which ends
  // with its own time-out.
  EXPECT_GE(answers->total(), 3 * kEach - 1);
  ASSERT_TRUE(eventually([&] { return answers->total() == 3 * kEach; }));
  expect_all_failed(*answers);
  expect_serves_again(*store);
}

}  // namespace
}  // namespace corvane::relay::cluster
