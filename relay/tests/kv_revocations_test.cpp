#include "relay/cluster/kv_revocations.h"

#include <gtest/gtest.h>

#include <future>

#include "relay/tests/nats_test_server.h"
#include "support/eventually.h"

namespace corvane::relay::cluster {
namespace {

using std::chrono::hours;

// Two nodes over one NATS server: an id ended on one is refused on the other, and both sign
// with the one key the first of them stored.
TEST(KvRevocations, AnIdEndedOnOneNodeIsEndedOnAllAndTheKeyIsShared) {
  if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
  NatsServer server;
  std::unique_ptr<NatsClient> clients[2];
  std::unique_ptr<KvRevocations> lists[2];
  std::string keys[2];
  for (int i = 0; i < 2; ++i) {
    auto client = server.connect(server.url());
    ASSERT_TRUE(client.ok()) << client.error();
    clients[i] = std::move(client.value());
    auto key = shared_session_key(*clients[i], 1);
    ASSERT_TRUE(key.ok()) << key.error();
    keys[i] = std::move(key.value());
    KvRevocations::Options options;
    options.replicas = 1;
    auto list = KvRevocations::open(*clients[i], options);
    ASSERT_TRUE(list.ok()) << list.error();
    lists[i] = std::move(list.value());
  }
  EXPECT_EQ(keys[0].size(), kSessionKeySize);
  EXPECT_EQ(keys[0], keys[1]) << "every node signs with the first node's key";

  const auto now = WallClock::now();
  std::promise<Status> stored;
  lists[0]->revoke("session-a", "alice", now + hours(1),
                   [&](const Status& s) { stored.set_value(s); });
  Status result = stored.get_future().get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(lists[0]->revoked("session-a", now));
  EXPECT_TRUE(testing::eventually([&] { return lists[1]->revoked("session-a", now); }));
  EXPECT_FALSE(lists[1]->revoked("session-b", now));
  EXPECT_FALSE(lists[1]->revoked("session-a", now + hours(1))) << "over once its life is";

  // A node that starts later loads what the others ended.
  auto late_client = server.connect(server.url());
  ASSERT_TRUE(late_client.ok());
  KvRevocations::Options options;
  options.replicas = 1;
  auto late = KvRevocations::open(*late_client.value(), options);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_TRUE(late.value()->revoked("session-a", now));
}

}  // namespace
}  // namespace corvane::relay::cluster
