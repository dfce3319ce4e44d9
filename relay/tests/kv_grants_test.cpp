#include "relay/cluster/kv_grants.h"

#include <gtest/gtest.h>

#include "relay/tests/nats_test_server.h"
#include "support/temp_home.h"

namespace corvane::relay::cluster {
namespace {

// Two handles on one store, as two nodes of a cluster (or two processes on one database) hold
// them: what one writes, the other must honour at once.
struct TwoNodes {
  corvane::testing::TempHome home;
  std::unique_ptr<NatsServer> server;
  std::unique_ptr<NatsClient> clients[2];
  std::unique_ptr<GrantStore> stores[2];
};

std::unique_ptr<TwoNodes> open_nats_nodes() {
  auto nodes = std::make_unique<TwoNodes>();
  nodes->server = std::make_unique<NatsServer>();
  for (int i = 0; i < 2; ++i) {
    auto client = nodes->server->connect(nodes->server->url());
    if (!client) return nullptr;
    nodes->clients[i] = std::move(client.value());
    auto store = KvGrantStore::open(*nodes->clients[i], {.replicas = 1});
    if (!store) return nullptr;
    nodes->stores[i] = std::move(store.value());
  }
  return nodes;
}

std::unique_ptr<TwoNodes> open_sqlite_handles() {
  auto nodes = std::make_unique<TwoNodes>();
  for (auto& store : nodes->stores) {
    auto opened = SqliteGrantStore::open(nodes->home.path() / "devices.db");
    if (!opened) return nullptr;
    store = std::move(opened.value());
  }
  return nodes;
}

class GrantStoreContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string_view(GetParam()) == "nats") {
      if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
      nodes_ = open_nats_nodes();
    } else {
      nodes_ = open_sqlite_handles();
    }
    ASSERT_TRUE(nodes_);
  }
  GrantStore& a() { return *nodes_->stores[0]; }
  GrantStore& b() { return *nodes_->stores[1]; }

  static CodeGrant grant_of(std::string client_id, UnixSeconds expires = 1000) {
    CodeGrant g;
    g.username = "alice";
    g.client_id = std::move(client_id);
    g.client_name = "Client";
    g.client_site = "client.example";
    g.redirect_uri = "http://127.0.0.1/cb";
    g.code_challenge = "challenge";
    g.expires = expires;
    return g;
  }

  std::unique_ptr<TwoNodes> nodes_;
};

TEST_P(GrantStoreContract, WhatOneNodeIssuesTheOtherHonoursAndEnds) {
  ClientMetadata m;
  m.client_name = "Client";
  m.redirect_uris = {"http://127.0.0.1/cb"};
  ASSERT_TRUE(a().add_client(StoredClient{"c1", "alice", m}, 100));
  auto found = b().find_client("alice", "c1", 100);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->metadata.redirect_uris, m.redirect_uris);
  EXPECT_FALSE(b().find_client("bob", "c1", 100)) << "a client belongs to one endpoint";
  EXPECT_FALSE(b().find_client("alice", "c1.>", 100)) << "no pattern reaches another key";

  // A code issued on one node is spent once, on either, and only at its endpoint.
  ASSERT_TRUE(a().put_code("code1", grant_of("c1", 400)));
  EXPECT_FALSE(b().take_code("code1", "bob", 100));
  auto taken = b().take_code("code1", "alice", 100);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->client_id, "c1");
  EXPECT_EQ(taken->redirect_uri, "http://127.0.0.1/cb");
  EXPECT_EQ(taken->code_challenge, "challenge");
  EXPECT_FALSE(a().take_code("code1", "alice", 100)) << "replayed";
  ASSERT_TRUE(a().put_code("code2", grant_of("c1", 400)));
  EXPECT_FALSE(b().take_code("code2", "alice", 400)) << "expired";

  // Tokens issued on A are accepted on B, bound to their endpoint and their hour.
  ASSERT_TRUE(a().add_grant(*taken, "access1", "refresh1", 100));
  EXPECT_EQ(b().check_access("access1", "alice", 101), "c1");
  EXPECT_FALSE(b().check_access("access1", "bob", 101));
  EXPECT_FALSE(b().check_access("access1", "alice", 100 + kAccessLifetime));
  EXPECT_FALSE(b().check_access("nothing", "alice", 101));

  // Rotation on B; the refresh token's client and life matter.
  EXPECT_EQ(b().rotate("refresh1", "alice", "other", "x", "y", 200), RefreshOutcome::unknown);
  EXPECT_EQ(b().rotate("refresh1", "alice", "c1", "access2", "refresh2", 200),
            RefreshOutcome::rotated);
  EXPECT_EQ(a().check_access("access2", "alice", 201), "c1");
  auto listed = a().grants("alice");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].client_id, "c1");
  EXPECT_EQ(listed[0].client_name, "Client");
  EXPECT_EQ(listed[0].client_site, "client.example");
  EXPECT_EQ(listed[0].created, 100);
  EXPECT_GE(listed[0].last_used, 200);
  EXPECT_TRUE(a().grants("bob").empty());

  // The old refresh token again, on A: the grant ends on both.
  EXPECT_EQ(a().rotate("refresh1", "alice", "c1", "access3", "refresh3", 300),
            RefreshOutcome::reused);
  EXPECT_FALSE(b().check_access("access2", "alice", 301));
  EXPECT_EQ(b().rotate("refresh2", "alice", "c1", "access4", "refresh4", 300),
            RefreshOutcome::unknown);
  EXPECT_TRUE(b().grants("alice").empty());
}

TEST_P(GrantStoreContract, RemovingAClientOnOneNodeEndsItsTokensOnTheOther) {
  ASSERT_TRUE(a().add_grant(grant_of("c1"), "a1", "r1", 100));
  ASSERT_TRUE(a().add_grant(grant_of("c2"), "a2", "r2", 100));
  ASSERT_TRUE(b().revoke_client("alice", "c1"));
  EXPECT_FALSE(a().check_access("a1", "alice", 101));
  EXPECT_EQ(b().rotate("r1", "alice", "c1", "x", "y", 101), RefreshOutcome::unknown);
  EXPECT_EQ(a().check_access("a2", "alice", 101), "c2") << "other clients keep theirs";
  ASSERT_TRUE(b().revoke_client("alice", "never-allowed"));
}

TEST_P(GrantStoreContract, TheOwnersSwitchIsSeenByEveryHandleAndIsPerEndpoint) {
  EXPECT_FALSE(b().address_only("alice"));
  ASSERT_TRUE(a().set_address_only("alice", true));
  EXPECT_TRUE(b().address_only("alice"));
  EXPECT_TRUE(b().address_only("alice")) << "reading it changes nothing";
  EXPECT_FALSE(b().address_only("bob"));
  EXPECT_TRUE(b().grants("alice").empty()) << "the switch is no grant";
  ASSERT_TRUE(b().set_address_only("alice", false));
  EXPECT_FALSE(a().address_only("alice"));
  ASSERT_TRUE(a().set_address_only("alice", false)) << "off twice is no error";
}

INSTANTIATE_TEST_SUITE_P(Stores, GrantStoreContract, ::testing::Values("sqlite", "nats"),
                         [](const auto& info) { return std::string(info.param); });

// corvane-relay revoke USER on a cluster: every record of the user leaves the buckets, those
// of other users stay.
TEST(KvGrantStore, RemovingTheUsersGrantsEndsEverySecretOfThatUserOnly) {
  if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
  auto nodes = open_nats_nodes();
  ASSERT_TRUE(nodes);
  GrantStore& store = *nodes->stores[0];
  for (const char* user : {"alice", "bob"}) {
    ASSERT_TRUE(store.add_client(StoredClient{"c1", user, {}}, 100));
    CodeGrant g;
    g.username = user;
    g.client_id = "c1";
    g.expires = 400;
    ASSERT_TRUE(store.put_code("code", g));
    ASSERT_TRUE(store.add_grant(g, "access", "refresh", 100));
  }
  ASSERT_TRUE(store.set_address_only("alice", true));
  ASSERT_TRUE(remove_cluster_grants(*nodes->clients[1], 1, "alice"));
  EXPECT_FALSE(store.address_only("alice"));
  EXPECT_FALSE(store.check_access("access", "alice", 101));
  EXPECT_FALSE(store.find_client("alice", "c1", 101));
  EXPECT_FALSE(store.take_code("code", "alice", 101));
  EXPECT_TRUE(store.grants("alice").empty());
  EXPECT_EQ(store.rotate("refresh", "alice", "c1", "x", "y", 101), RefreshOutcome::unknown);
  EXPECT_EQ(store.check_access("access", "bob", 101), "c1");
  EXPECT_TRUE(store.take_code("code", "bob", 101));
  ASSERT_TRUE(remove_cluster_grants(*nodes->clients[1], 1, "nobody"));
}

}  // namespace
}  // namespace corvane::relay::cluster
