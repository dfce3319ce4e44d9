#include "relay/cluster/nats_client.h"

#include "relay/cluster/kv_registry.h"
#include "relay/cluster/moving_devices.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>
#include <vector>

#include "relay/tests/nats_test_server.h"
#include "relay/tests/registry_calls.h"
#include "relay/text_util.h"

namespace corvane::relay::cluster {
namespace {

TEST(NatsUrls, ParsesListsAndRejectsWhatIsNoServerAddress) {
  struct Case {
    const char* list;
    std::vector<std::string> urls;  // empty: an error is expected
    const char* user;
    const char* error;
  };
  const Case cases[] = {
      {"nats://10.0.0.1:4222", {"nats://10.0.0.1:4222"}, "", ""},
      {"nats://relay:s3:cr@t@a:4222,nats://relay:s3:cr@t@b:4222",
       {"nats://a:4222", "nats://b:4222"},
       "relay",
       ""},
      {"tls://relay:pw@nats.example:4443", {"tls://nats.example:4443"}, "relay", ""},
      {"nats://a:4222,nats://relay:pw@b:4222", {"nats://a:4222", "nats://b:4222"}, "relay", ""},
      {"", {}, "", "--nats: no URL given"},
      {"http://a:4222",
       {},
       "",
       "--nats: not a NATS URL (nats://[user:password@]host:port): http://a:4222"},
      {"nats://a", {}, "", "--nats: not a NATS URL (nats://[user:password@]host:port): nats://a"},
      {"nats://a:42x2",
       {},
       "",
       "--nats: not a NATS URL (nats://[user:password@]host:port): nats://a:42x2"},
      {"nats://relay:secret@a",
       {},
       "",
       "--nats: not a NATS URL (nats://[user:password@]host:port): (hidden)"},
      {"nats://u:one@a:1,nats://u:two@b:1", {}, "", "--nats: the URLs name different credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = parse_nats_urls(c.list);
    if (c.urls.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->urls, c.urls);
    EXPECT_EQ(parsed->user, c.user);
  }
  auto parsed = parse_nats_urls("nats://relay:s3cret@a:4222,nats://b:4222");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->password, "s3cret");
  EXPECT_EQ(redacted_urls(*parsed), "nats://relay:***@a:4222,nats://relay:***@b:4222");
}

TEST(NatsClient, RefusesWrongCredentialsWithoutNamingThePassword) {
  if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
  NatsServer server;
  ASSERT_TRUE(server.connect(server.url()).ok());  // the server is up
  auto settings = parse_nats_urls(server.url("relay:wrong-pw@"));
  ASSERT_TRUE(settings.ok());
  auto client = NatsClient::connect(*settings);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().find("wrong-pw"), std::string::npos) << client.error();
  EXPECT_EQ(client.error().rfind("NATS: cannot connect to nats://relay:***@127.0.0.1:", 0), 0u)
      << client.error();
}

// A stopping node's notice reaches every node, itself included; a device not named, or named
// by another cluster's notice long ago, is not moving.
TEST(MovingDevices, EveryNodeHearsWhichDevicesLeave) {
  if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
  NatsServer server;
  auto a = server.connect(server.url());
  auto b = server.connect(server.url());
  ASSERT_TRUE(a.ok() && b.ok());
  auto at_a = MovingDevices::create((*a)->connection());
  auto at_b = MovingDevices::create((*b)->connection());
  ASSERT_TRUE(at_a.ok() && at_b.ok());
  EXPECT_FALSE((*at_b)->moving("alice"));
  (*at_a)->announce({"alice", "bob"});
  (*at_a)->announce({});
  ASSERT_TRUE((*b)->round_trip(std::chrono::seconds(5)).ok());
  for (auto* node : {at_a->get(), at_b->get()}) {
    EXPECT_TRUE(node->moving("alice"));
    EXPECT_TRUE(node->moving("bob"));
    EXPECT_FALSE(node->moving("carol"));
    node->poll();
    EXPECT_TRUE(node->moving("bob"));
  }
}

TEST(KvBucket, StoresCreatesOnceAndDeletes) {
  if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
  NatsServer server;
  auto client = server.connect(server.url());
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE((*client)->connected());
  auto bucket = KvBucket::open(**client, {.name = "devices", .replicas = 1});
  ASSERT_TRUE(bucket.ok()) << bucket.error();
  auto& kv = **bucket;

  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(kv.create("k1", binary).ok());
  auto again = kv.create("k1", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "exists");
  auto value = kv.get("k1");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value->value_or("-"), binary);

  ASSERT_TRUE(kv.put("k1", "v2").ok());
  EXPECT_EQ(kv.get("k1")->value_or("-"), "v2");
  EXPECT_FALSE(kv.get("never")->has_value());

  ASSERT_TRUE(kv.remove("k1").ok());
  EXPECT_FALSE(kv.get("k1")->has_value());
  EXPECT_TRUE(kv.create("k1", "reborn").ok()) << "a deleted key may be created anew";

  // A second node binds the same bucket and sees what the first stored.
  auto other = server.connect(server.url());
  ASSERT_TRUE(other.ok());
  auto same = KvBucket::open(**other, {.name = "devices", .replicas = 1});
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ((*same)->get("k1")->value_or("-"), "reborn");
}

Result<NewRegistration> register_now(DeviceRegistry& registry, const std::string& device_id) {
  std::promise<Result<NewRegistration>> made;
  registry.register_device(device_id,
                           [&](Result<NewRegistration> r) { made.set_value(std::move(r)); });
  return made.get_future().get();
}

// Two relay nodes' connections to one NATS server, and the registrations' bucket they share.
class KvDeviceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
    auto a = server.connect(server.url());
    auto b = server.connect(server.url());
    ASSERT_TRUE(a.ok() && b.ok());
    a_client = std::move(a.value());
    b_client = std::move(b.value());
  }

  NatsServer server;
  std::unique_ptr<NatsClient> a_client;
  std::unique_ptr<NatsClient> b_client;
  const KvBucketConfig config{.name = "registrations", .replicas = 1};
};

TEST_F(KvDeviceRegistryTest, EveryNodeFindsWhatAnyNodeRegistered) {
  auto a = KvDeviceRegistry::open(*a_client, config);
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = KvDeviceRegistry::open(*b_client, config);
  ASSERT_TRUE(b.ok()) << b.error();

  auto made = register_now(**a, "device-1");
  ASSERT_TRUE(made.ok()) << made.error();
  // The registering node knows it as soon as it answers.
  auto here = (*a)->find_by_token(made->token);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(here->username, made->username);
  EXPECT_EQ(here->token_sha256, sha256_hex(made->token));
  EXPECT_EQ(here->device_id, "device-1");
  // The other node learns it from the bucket.
  ASSERT_TRUE(eventually([&] { return (*b)->find_by_token(made->token).has_value(); }));
  EXPECT_EQ((*b)->find_by_username(made->username)->device_id, "device-1");
  EXPECT_FALSE((*b)->find_by_token(made->token + "x").has_value());

  // The bucket holds the hash of the token and no user name in its keys.
  auto bucket = KvBucket::open(*a_client, config);
  ASSERT_TRUE(bucket.ok());
  auto stored = (*bucket)->get(registration_key(made->username));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(stored->value().find(made->token), std::string::npos);
  EXPECT_EQ(registration_key(made->username).find(made->username), std::string::npos);

  // A node started later loads every registration before it serves.
  auto c_client = server.connect(server.url());
  ASSERT_TRUE(c_client.ok());
  auto c = KvDeviceRegistry::open(**c_client, config);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE((*c)->find_by_token(made->token).has_value());

  // A registration removed from the bucket (revoked) is gone on every node.
  ASSERT_TRUE((*bucket)->remove(registration_key(made->username)).ok());
  EXPECT_TRUE(eventually([&] {
    return !(*a)->find_by_token(made->token) && !(*c)->find_by_username(made->username);
  }));
}

TEST_F(KvDeviceRegistryTest, ARevokedRegistrationIsReportedByEveryNode) {
  std::mutex mutex;
  std::vector<std::string> revoked_on_b;
  auto a = KvDeviceRegistry::open(*a_client, config);
  auto b = KvDeviceRegistry::open(*b_client, config, [&](const std::string& username) {
    std::lock_guard lock(mutex);
    revoked_on_b.push_back(username);
  });
  ASSERT_TRUE(a.ok() && b.ok());
  auto made = register_now(**a, "device");
  ASSERT_TRUE(made.ok()) << made.error();
  (*a)->remember_tools(made->username, R"({"tools":[]})");

  auto operator_client = server.connect(server.url());
  ASSERT_TRUE(operator_client.ok());
  EXPECT_EQ(revoke_registration(**operator_client, config, "nosuchuser00000").error(),
            "no such user");
  ASSERT_TRUE(revoke_registration(**operator_client, config, made->username).ok());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return revoked_on_b == std::vector<std::string>{made->username};
  }));
  EXPECT_TRUE(eventually([&] { return !(*a)->find_by_token(made->token); }));
  EXPECT_EQ(stored_tools(**b, made->username), std::nullopt);
  // Notifications stop before the owner goes.
  (*b)->stop_notifications();
  auto second = register_now(**a, "device-2");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(eventually([&] { return (*b)->find_by_username(second->username).has_value(); }));
  ASSERT_TRUE(revoke_registration(**operator_client, config, second->username).ok());
  EXPECT_TRUE(eventually([&] { return !(*b)->find_by_username(second->username); }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(revoked_on_b.size(), 1u);
}

std::optional<Registration> device_token_now(DeviceRegistry& registry, const std::string& token) {
  std::promise<std::optional<Registration>> found;
  registry.find_device_token(token,
                             [&](std::optional<Registration> r) { found.set_value(std::move(r)); });
  return found.get_future().get();
}

std::optional<Registration> device_name_now(DeviceRegistry& registry, const std::string& name) {
  std::promise<std::optional<Registration>> found;
  registry.find_device_name(name,
                            [&](std::optional<Registration> r) { found.set_value(std::move(r)); });
  return found.get_future().get();
}

// Right after the registration is acknowledged, before B's watch may have brought it, the
// device signs in at B and its client comes to B: B waits for its mirror to catch up with the
// bucket instead of refusing either.
TEST_F(KvDeviceRegistryTest, ADeviceSigningInElsewhereAtOnceIsKnown) {
  auto a = KvDeviceRegistry::open(*a_client, config);
  auto b = KvDeviceRegistry::open(*b_client, config);
  ASSERT_TRUE(a.ok() && b.ok());
  for (const bool by_name : {false, true}) {
    for (int i = 0; i < 10; ++i) {
      auto made = register_now(**a, "device-" + std::to_string(i) + (by_name ? "n" : "t"));
      ASSERT_TRUE(made.ok()) << made.error();
      auto found =
          by_name ? device_name_now(**b, made->username) : device_token_now(**b, made->token);
      ASSERT_TRUE(found.has_value()) << "round " << i << (by_name ? " by name" : " by token");
      EXPECT_EQ(found->username, made->username);
    }
  }
  // Nobody registered these: refused once the mirror is known to be complete.
  EXPECT_FALSE(device_token_now(**b, std::string(43, 'A')).has_value());
  EXPECT_FALSE(device_token_now(**b, "not a token").has_value());
  EXPECT_FALSE(device_name_now(**b, "nobody-here").has_value());
  EXPECT_FALSE(device_name_now(**b, "Not.A.Name").has_value());
}

// A node whose NATS server stopped answering (a network cut that drops packets) is told so:
// registrations and lookups waiting their turn end at once, the one on its way within the
// key-value time-out, and the registry serves again once the server answers.
TEST_F(KvDeviceRegistryTest, WaitingWorkFailsAtOnceWhenTheNodeIsCutOff) {
  auto settings = parse_nats_urls(server.url());
  ASSERT_TRUE(settings.ok());
  settings->kv_timeout = std::chrono::milliseconds(200);
  auto client = server.connect(std::move(settings.value()));
  ASSERT_TRUE(client.ok()) << client.error();
  auto registry = KvDeviceRegistry::open(**client, config);
  ASSERT_TRUE(registry.ok()) << registry.error();

  constexpr int kEach = 20;
  struct Answers {
    std::mutex mutex;
    int registered = 0;
    int registered_failed = 0;
    int looked_up = 0;
    int found = 0;
    int total() {
      std::lock_guard lock(mutex);
      return registered + looked_up;
    }
  };
  auto answers = std::make_shared<Answers>();
  ASSERT_TRUE(server.freeze());
  for (int i = 0; i < kEach; ++i) {
    (*registry)->register_device("device-" + std::to_string(i),
                                 [answers](Result<NewRegistration> made) {
                                   std::lock_guard lock(answers->mutex);
                                   ++answers->registered;
                                   if (!made) ++answers->registered_failed;
                                 });
    std::string token(43, static_cast<char>('A' + i));
    (*registry)->find_device_token(token, [answers](std::optional<Registration> r) {
      std::lock_guard lock(answers->mutex);
      ++answers->looked_up;
      if (r) ++answers->found;
    });
  }
  (*registry)->fail_waiting();
  // All but the registration on the writer and the lookup on the lookup thread.
  EXPECT_GE(answers->total(), 2 * kEach - 2);
  EXPECT_TRUE(eventually([&] { return answers->total() == 2 * kEach; }));
  {
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(answers->registered_failed, kEach);
    EXPECT_EQ(answers->found, 0);
  }
  server.thaw();
  EXPECT_TRUE(eventually([&] { return register_now(**registry, "device-after").ok(); }));
}

TEST_F(KvDeviceRegistryTest, TheLastToolListIsServedByEveryNode) {
  auto a = KvDeviceRegistry::open(*a_client, config);
  auto b = KvDeviceRegistry::open(*b_client, config);
  ASSERT_TRUE(a.ok() && b.ok());
  auto made = register_now(**a, "device");
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE(eventually([&] { return (*b)->find_by_username(made->username).has_value(); }));

  const std::string list = R"({"tools":[{"name":"screenshot"}]})";
  (*b)->remember_tools(made->username, list);
  EXPECT_EQ(stored_tools(**b, made->username), list);
  EXPECT_TRUE(eventually([&] { return stored_tools(**a, made->username) == list; }));
  // A node started later has it from the bucket.
  auto c_client = server.connect(server.url());
  ASSERT_TRUE(c_client.ok());
  auto c = KvDeviceRegistry::open(**c_client, config);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(stored_tools(**c, made->username), list);
  // Unknown users keep no list.
  (*a)->remember_tools("nobody", list);
  EXPECT_EQ(stored_tools(**a, "nobody"), std::nullopt);
}

TEST_F(KvDeviceRegistryTest, ToolListsAreReadFromTheBucketAndOneOverTheCapIsNotStored) {
  auto a = KvDeviceRegistry::open(*a_client, config);
  ASSERT_TRUE(a.ok());
  auto made = register_now(**a, "device");
  ASSERT_TRUE(made.ok()) << made.error();
  auto bucket = KvBucket::open(*b_client, config);
  ASSERT_TRUE(bucket.ok());
  (*a)->remember_tools(made->username, "[1]");
  ASSERT_EQ(stored_tools(**a, made->username), "[1]");
  // Written by another node: read from the bucket, not from a copy this node holds.
  ASSERT_TRUE((*bucket)->put(tools_key(made->username), "[2]").ok());
  EXPECT_EQ(stored_tools(**a, made->username), "[2]");

  const std::string over = "\"" + std::string(kMaxSharedTools - 1, 'a') + "\"";
  ::testing::internal::CaptureStderr();
  (*a)->remember_tools(made->username, over);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(": its tool list (524289 bytes) is larger than the 524288 bytes kept"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(made->username), std::string::npos);
  // The list stored before is removed rather than served as the device's tools now.
  EXPECT_EQ(stored_tools(**a, made->username), std::nullopt);
  auto stored = (*bucket)->get(tools_key(made->username));
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->has_value());
  EXPECT_TRUE((*a)->find_by_token(made->token).has_value());
}

}  // namespace
}  // namespace corvane::relay::cluster
