#include "relay/cluster/kv_account_sessions.h"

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
      auto store = KvAccountSessions::open(*node->client, options());
      ASSERT_TRUE(store.ok()) << store.error();
      node->store = std::move(store.value());
    }
    auto opened = KvBucket::open(*a.client, {.name = "corvane_account_sessions", .replicas = 1});
    ASSERT_TRUE(opened.ok()) << opened.error();
    bucket = std::move(opened.value());
  }

  KvAccountSessions::Options options() {
    KvAccountSessions::Options o;
    o.max_per_user = 2;
    o.replicas = 1;
    o.workers = 1;
    o.clock = [this] { return clock.now(); };
    o.wall_clock = [this] { return std::chrono::system_clock::now() + wall_ahead.load(); };
    return o;
  }

  struct Node {
    std::unique_ptr<NatsClient> client;
    std::unique_ptr<KvAccountSessions> store;
  };
  NatsServer server;
  TestClock clock;
  // How far both nodes' wall clocks run ahead of the servers' (a login code's age).
  std::atomic<std::chrono::seconds> wall_ahead{std::chrono::seconds(0)};
  TimePoint t0 = TimePoint(std::chrono::hours(1000));
  Node a, b;
  std::unique_ptr<KvBucket> bucket;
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
    int found = 0;
    int found_someone = 0;
    int total() {
      std::lock_guard lock(mutex);
      return created + found;
    }
  };
  static constexpr int kEach = 40;

  void TearDown() override {
    if (stopped) server.thaw();
  }

  std::unique_ptr<KvAccountSessions> open_store(Duration max_queue_wait) {
    auto settings = parse_nats_urls(server.url());
    EXPECT_TRUE(settings.ok());
    settings->kv_timeout = std::chrono::milliseconds(200);
    auto connected = server.connect(std::move(settings.value()));
    EXPECT_TRUE(connected.ok()) << connected.error();
    client = std::move(connected.value());
    KvAccountSessions::Options o = options();
    o.max_queue_wait = max_queue_wait;
    auto store = KvAccountSessions::open(*client, o);
    EXPECT_TRUE(store.ok()) << store.error();
    return store.ok() ? std::move(store.value()) : nullptr;
  }

  // Stops the server, then asks for creates and for sessions this node never saw (each a read
  // of the bucket).
  std::shared_ptr<Answers> queue_batch(KvAccountSessions& store) {
    EXPECT_TRUE(server.freeze());
    stopped = true;
    auto answers = std::make_shared<Answers>();
    for (int i = 0; i < kEach; ++i) {
      store.create("alice", clock.now(), [answers](Result<std::string> made) {
        std::lock_guard lock(answers->mutex);
        ++answers->created;
        if (!made) ++answers->created_failed;
      });
      store.user_of("unknown-" + std::to_string(i), clock.now(),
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
    EXPECT_EQ(answers.found, kEach);
    EXPECT_EQ(answers.found_someone, 0);
  }

  // Once the server answers again, so does the store.
  void expect_serves_again(KvAccountSessions& store) {
    server.thaw();
    stopped = false;
    EXPECT_TRUE(eventually([&] { return calls::create(store, "bob", clock.now()).ok(); }));
  }

  std::unique_ptr<NatsClient> client;
  bool stopped = false;
};

TEST_F(KvSessionsTest, MadeOnOneNodeValidOnTheOtherAtOnceForTenMinutes) {
  // Asked right after the quorum write, before the other node's watch may have seen it: the
  // other node reads the session from the bucket.
  for (int i = 0; i < 20; ++i) {
    auto id = calls::create(*a.store, "alice", t0);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(calls::user_of(*b.store, *id, t0), "alice") << "round " << i;
  }
  auto id = calls::create(*a.store, "bob", t0).value();
  EXPECT_EQ(calls::user_of(*b.store, id, t0 + minutes(9)), "bob");
  EXPECT_EQ(calls::user_of(*a.store, id, t0 + minutes(9)), "bob");
  EXPECT_EQ(calls::user_of(*b.store, id, t0 + minutes(10)), std::nullopt)
      << "use does not extend it";
  EXPECT_EQ(calls::user_of(*b.store, "0123456789abcdef0123456789abcdef", t0), std::nullopt);
}

TEST_F(KvSessionsTest, AUserBeyondTheCapEndsTheirOwnOldestSession) {
  auto bob = calls::create(*b.store, "bob", t0).value();
  auto first = calls::create(*a.store, "alice", t0).value();
  clock.set(t0 + seconds(1));
  auto second = calls::create(*a.store, "alice", t0 + seconds(1)).value();
  ASSERT_EQ(calls::user_of(*b.store, first, t0 + seconds(1)), "alice");
  clock.set(t0 + seconds(2));
  auto third = calls::create(*a.store, "alice", t0 + seconds(2)).value();
  EXPECT_EQ(calls::user_of(*a.store, first, t0 + seconds(2)), std::nullopt);
  EXPECT_TRUE(
      eventually([&] { return calls::user_of(*b.store, first, t0 + seconds(2)) == std::nullopt; }));
  for (const auto& id : {second, third}) {
    EXPECT_EQ(calls::user_of(*a.store, id, t0 + seconds(2)), "alice");
    EXPECT_EQ(calls::user_of(*b.store, id, t0 + seconds(2)), "alice");
  }
  EXPECT_EQ(calls::user_of(*a.store, bob, t0 + seconds(2)), "bob") << "never another user's";
}

TEST_F(KvSessionsTest, KeysNameNotTheSession) {
  auto id = calls::create(*a.store, "alice", t0).value();
  auto entry = bucket->get_entry(session_key(id));
  ASSERT_TRUE(entry.ok() && entry->has_value());
  EXPECT_EQ(session_key(id).find(id), std::string::npos);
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
  ASSERT_TRUE(eventually([&] { return answers->total() == 2 * kEach; }));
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
  EXPECT_GE(answers->total(), 2 * kEach - 1);
  ASSERT_TRUE(eventually([&] { return answers->total() == 2 * kEach; }));
  expect_all_failed(*answers);
  expect_serves_again(*store);
}

}  // namespace
}  // namespace corvane::relay::cluster
