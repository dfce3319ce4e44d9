#include "relay/auth/client_requests.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/temp_home.h"

namespace corvane::relay {
namespace {

class ClientRequestsTest : public ::testing::Test {
 protected:
  ClientRequestsTest() {
    auto opened = SqliteGrantStore::open(home.path() / "devices.db");
    EXPECT_TRUE(opened) << opened.error();
    store = std::move(opened.value());
  }

  void allow(const std::string& user, const std::string& client, const std::string& name,
             const std::string& tokens, UnixSeconds at) {
    CodeGrant g;
    g.username = user;
    g.client_id = client;
    g.client_name = name;
    g.client_site = "client.example";
    ASSERT_TRUE(store->add_grant(g, "a-" + tokens, "r-" + tokens, at));
  }

  // The answer to a request of alice's device, parsed.
  Json ask(std::string_view method, const Json& params, const std::string& user = "alice") {
    auto frame = answer_client_request(*store, user,
                                       dump_compact(Json{{"jsonrpc", "2.0"},
                                                         {"id", "corvane-agent-7"},
                                                         {"method", method},
                                                         {"params", params}}));
    EXPECT_TRUE(frame.has_value()) << method;
    if (!frame) return nullptr;
    auto parsed = parse_json_strict(*frame);
    EXPECT_TRUE(parsed) << *frame;
    EXPECT_EQ((*parsed)["id"], "corvane-agent-7");
    return *parsed;
  }

  testing::TempHome home;
  std::unique_ptr<SqliteGrantStore> store;
};

TEST_F(ClientRequestsTest, TheListHasOneEntryPerClientOfThisEndpointOnly) {
  EXPECT_EQ(ask(kListClientsMethod, Json::object())["result"],
            (Json{{"clients", Json::array()}, {"address_only", false}}));
  allow("alice", "c1", "Old Name", "1", 100);
  allow("alice", "c2", "Other", "2", 150);
  allow("alice", "c1", "New Name", "3", 200);  // the same client signed in again
  allow("bob", "c9", "Bob's", "9", 120);
  ASSERT_TRUE(store->check_access("a-3", "alice", 300));
  Json clients = ask(kListClientsMethod, Json::object())["result"]["clients"];
  ASSERT_EQ(clients.size(), 2u) << clients;
  EXPECT_EQ(clients[0], (Json{{"client_id", "c1"},
                              {"client_name", "New Name"},
                              {"client_site", "client.example"},
                              {"allowed_at", 100},
                              {"last_used", 300}}));
  EXPECT_EQ(clients[1]["client_id"], "c2");
}

TEST_F(ClientRequestsTest, RemovingAClientEndsItsTokensAtOnceAndNoOneElses) {
  allow("alice", "c1", "One", "1", 100);
  allow("alice", "c2", "Two", "2", 100);
  allow("bob", "c1", "Bob's one", "b", 100);
  EXPECT_EQ(ask(kRemoveClientMethod, Json{{"client_id", "c1"}})["result"],
            (Json{{"removed", true}}));
  EXPECT_FALSE(store->check_access("a-1", "alice", 101));
  EXPECT_TRUE(store->check_access("a-2", "alice", 101));
  EXPECT_TRUE(store->check_access("a-b", "bob", 101)) << "another endpoint's client is its own";
  // Removing what is not there is no error.
  EXPECT_EQ(ask(kRemoveClientMethod, Json{{"client_id", "c1"}})["result"],
            (Json{{"removed", true}}));
}

TEST_F(ClientRequestsTest, TheSwitchIsStoredPerEndpoint) {
  EXPECT_EQ(ask(kSetAddressOnlyMethod, Json{{"allowed", true}})["result"],
            (Json{{"address_only", true}}));
  EXPECT_TRUE(store->address_only("alice"));
  EXPECT_FALSE(store->address_only("bob"));
  EXPECT_EQ(ask(kListClientsMethod, Json::object())["result"]["address_only"], true);
  EXPECT_EQ(ask(kSetAddressOnlyMethod, Json{{"allowed", false}})["result"],
            (Json{{"address_only", false}}));
  EXPECT_FALSE(store->address_only("alice"));
}

TEST_F(ClientRequestsTest, MalformedParamsAreRefusedAndChangeNothing) {
  allow("alice", "c1", "One", "1", 100);
  struct Case {
    std::string_view method;
    Json params;
  };
  const Case cases[] = {
      {kRemoveClientMethod, Json::object()},
      {kRemoveClientMethod, Json{{"client_id", ""}}},
      {kRemoveClientMethod, Json{{"client_id", 7}}},
      {kRemoveClientMethod, Json::array({"c1"})},
      {kSetAddressOnlyMethod, Json::object()},
      {kSetAddressOnlyMethod, Json{{"allowed", "yes"}}},
      {kSetAddressOnlyMethod, Json{{"allowed", 1}}},
      {kListClientsMethod, Json::array()},
  };
  for (const auto& c : cases) {
    Json answer = ask(c.method, c.params);
    EXPECT_EQ(answer["error"]["code"], -32602) << c.method << " " << c.params;
  }
  EXPECT_TRUE(store->check_access("a-1", "alice", 101));
  EXPECT_FALSE(store->address_only("alice"));
}

TEST_F(ClientRequestsTest, FramesThatAreNoSuchRequestAreLeftAlone) {
  for (const char* frame : {
           R"({"jsonrpc":"2.0","id":1,"result":{}})",                       // an answer
           R"({"jsonrpc":"2.0","method":"corvane/list_clients"})",          // no id
           R"({"jsonrpc":"2.0","id":{},"method":"corvane/list_clients"})",  // not an id
           R"({"jsonrpc":"2.0","id":"x","method":"corvane/other"})",        // unknown method
           R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})",
           R"(["corvane/list_clients"])",
           "not json corvane/",
       }) {
    EXPECT_FALSE(answer_client_request(*store, "alice", frame)) << frame;
  }
  std::string large =
      R"({"jsonrpc":"2.0","id":"x","method":"corvane/list_clients","params":{"p":")" +
      std::string(kClientRequestLimit, 'a') + "\"}}";
  EXPECT_FALSE(answer_client_request(*store, "alice", large));
}

}  // namespace
}  // namespace corvane::relay
