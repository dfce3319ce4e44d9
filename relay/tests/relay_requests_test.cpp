#include "relay/devices/relay_requests.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/capabilities.h"
#include "relay/auth/device_approver.h"
#include "relay/devices/login_code_requests.h"
#include "relay/devices/router.h"
#include "relay/http/rate_limit.h"
#include "relay/storage/account_sessions.h"
#include "relay/tests/session_calls.h"

namespace corvane::relay {
namespace {

class OfferingLink final : public DeviceLink {
 public:
  explicit OfferingLink(std::string_view offer) : caps_(Capabilities::parse(offer)) {}
  void send_text(std::string frame) override { frames.push_back(std::move(frame)); }
  void close() override {}
  const Capabilities& capabilities() const override { return caps_; }
  // The id of the last frame sent, as JSON text.
  std::string last_id() const { return dump_compact(parse_json_strict(frames.back())->at("id")); }
  std::vector<std::string> frames;

 private:
  Capabilities caps_;
};

class DeviceApproverTest : public ::testing::Test {
 protected:
  std::optional<ApprovalAnswer> ask(const std::string& user = "alice") {
    std::optional<ApprovalAnswer> got;
    approver.ask(ApprovalQuestion{user, "Test Client", "client.example", "ABC-234"},
                 [&got](ApprovalAnswer a) { got = a; });
    return got;
  }
  RelayRequests requests;
  TimePoint now = TimePoint{} + std::chrono::hours(10);
  DeviceApprover approver{requests, [this] { return now; }};
};

TEST_F(DeviceApproverTest, OnlyADeviceThatOffersApprovalIsAsked) {
  EXPECT_EQ(ask(), ApprovalAnswer::offline);
  auto old = std::make_shared<OfferingLink>("concurrent=8");
  requests.attach("alice", old);
  EXPECT_EQ(ask(), ApprovalAnswer::unsupported);
  EXPECT_TRUE(old->frames.empty());

  auto link = std::make_shared<OfferingLink>("approval, cancel");
  requests.attach("alice", link);
  std::optional<ApprovalAnswer> got;
  approver.ask(ApprovalQuestion{"alice", "Test Client", "client.example", "ABC-234"},
               [&got](ApprovalAnswer a) { got = a; });
  ASSERT_EQ(link->frames.size(), 1u);
  Json sent = *parse_json_strict(link->frames[0]);
  EXPECT_EQ(sent["method"], "corvane/approve_client");
  EXPECT_EQ(sent["params"], (Json{{"client_name", "Test Client"},
                                  {"client_site", "client.example"},
                                  {"code", "ABC-234"},
                                  {"timeout_seconds", 300}}));
  EXPECT_TRUE(sent["id"].get<std::string>().starts_with("corvane-relay-"));
  EXPECT_FALSE(got);
  // Another device cannot answer it; a client's numeric id is not one of these.
  EXPECT_FALSE(requests.on_frame(
      "bob", R"({"jsonrpc":"2.0","id":)" + link->last_id() + R"(,"result":{"allowed":true}})"));
  EXPECT_FALSE(requests.on_frame("alice", R"({"jsonrpc":"2.0","id":7,"result":{}})"));
  EXPECT_TRUE(requests.on_frame(
      "alice", R"({"jsonrpc":"2.0","id":)" + link->last_id() + R"(,"result":{"allowed":true}})"));
  EXPECT_EQ(got, ApprovalAnswer::allowed);
  EXPECT_EQ(requests.pending(), 0u);
}

TEST_F(DeviceApproverTest, AnythingButAClearYesIsNo) {
  auto link = std::make_shared<OfferingLink>("approval");
  requests.attach("alice", link);
  struct Case {
    const char* answer;  // after the id
    ApprovalAnswer expected;
  };
  const Case cases[] = {
      {R"("result":{"allowed":false})", ApprovalAnswer::denied},
      {R"("result":{"allowed":"yes"})", ApprovalAnswer::denied},
      {R"("result":{})", ApprovalAnswer::denied},
      {R"("result":true)", ApprovalAnswer::denied},
      {R"("error":{"code":-32601,"message":"Method not found"})", ApprovalAnswer::offline},
  };
  for (const Case& c : cases) {
    std::optional<ApprovalAnswer> got;
    approver.ask(ApprovalQuestion{"alice", "C", "", "ABC-234"},
                 [&got](ApprovalAnswer a) { got = a; });
    ASSERT_TRUE(requests.on_frame(
        "alice", R"({"jsonrpc":"2.0","id":)" + link->last_id() + "," + c.answer + "}"));
    EXPECT_EQ(got, c.expected) << c.answer;
  }
}

TEST_F(DeviceApproverTest, ASessionThatEndsOrASilentDeviceEndsTheQuestion) {
  auto link = std::make_shared<OfferingLink>("approval");
  requests.attach("alice", link);
  std::optional<ApprovalAnswer> first;
  approver.ask(ApprovalQuestion{"alice", "C", "", "ABC-234"},
               [&first](ApprovalAnswer a) { first = a; });
  // A newer session's end does not touch the older one's questions.
  auto newer = std::make_shared<OfferingLink>("approval");
  requests.detach("alice", newer.get());
  EXPECT_FALSE(first);
  requests.detach("alice", link.get());
  EXPECT_EQ(first, ApprovalAnswer::offline);
  EXPECT_EQ(ask(), ApprovalAnswer::offline);

  requests.attach("alice", link);
  std::optional<ApprovalAnswer> second;
  approver.ask(ApprovalQuestion{"alice", "C", "", "ABC-234"},
               [&second](ApprovalAnswer a) { second = a; });
  requests.expire(now + kApprovalTimeout);
  EXPECT_FALSE(second);
  requests.expire(now + kApprovalTimeout + std::chrono::seconds(30));
  EXPECT_EQ(second, ApprovalAnswer::offline);
  EXPECT_FALSE(requests.on_frame(
      "alice", R"({"jsonrpc":"2.0","id":)" + link->last_id() + R"(,"result":{"allowed":true}})"));
}

TEST(DeviceRequestsTest, ALoginCodeIsIssuedToADeviceThatOfferedItAndOpensItsAccountOnce) {
  LocalAccountSessions sessions;
  RateLimiter limit(2, 0);
  const LoginCodeRequests ctx{&sessions, &limit};
  const TimePoint now{};
  auto link = std::make_shared<OfferingLink>("concurrent=8, login-code");
  ASSERT_TRUE(serve_login_code_request(ctx, "alice", link,
                                       R"({"jsonrpc":"2.0","id":"corvane-agent-1",)"
                                       R"("method":"corvane/login_code"})",
                                       now));
  ASSERT_EQ(link->frames.size(), 1u);
  auto answer = parse_json_strict(link->frames[0]).value();
  EXPECT_EQ(answer["id"], "corvane-agent-1");
  EXPECT_EQ(answer["result"]["expires_in"], 60);
  const std::string code = answer["result"]["code"].get<std::string>();
  EXPECT_EQ(session_calls::redeem_code(sessions, code, now + std::chrono::seconds(59)), "alice");
  EXPECT_EQ(session_calls::redeem_code(sessions, code, now + std::chrono::seconds(59)),
            std::nullopt);

  // An empty params object is no params; anything else is refused. The limit is per device.
  EXPECT_TRUE(serve_login_code_request(
      ctx, "alice", link, R"({"jsonrpc":"2.0","id":7,"method":"corvane/login_code","params":{}})",
      now));
  EXPECT_TRUE(parse_json_strict(link->frames.back())->at("result").contains("code"));
  struct Refusal {
    const char* frame;
    const char* answer;
  } refusals[] = {
      {R"({"jsonrpc":"2.0","id":8,"method":"corvane/login_code","params":{"user":"bob"}})",
       R"({"error":{"code":-32602,"message":"corvane/login_code takes no params"},"id":8,)"
       R"("jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"x","method":"corvane/login_code"})",
       R"({"error":{"code":-32011,"message":"too many login codes; try again in a minute"},)"
       R"("id":"x","jsonrpc":"2.0"})"},
  };
  for (const auto& r : refusals) {
    EXPECT_TRUE(serve_login_code_request(ctx, "alice", link, r.frame, now)) << r.frame;
    EXPECT_EQ(link->frames.back(), r.answer);
  }
  auto bob = std::make_shared<OfferingLink>("login-code");
  EXPECT_TRUE(serve_login_code_request(
      ctx, "bob", bob, R"({"jsonrpc":"2.0","id":1,"method":"corvane/login_code"})", now));
  EXPECT_TRUE(parse_json_strict(bob->frames.back())->at("result").contains("code"));
}

TEST(DeviceRequestsTest, WhatIsNoRequestOfADeviceThatOfferedItIsLeftAlone) {
  LocalAccountSessions sessions;
  const LoginCodeRequests ctx{&sessions, nullptr};
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"corvane/login_code"})";
  auto plain = std::make_shared<OfferingLink>("concurrent=8, cancel");
  EXPECT_FALSE(serve_login_code_request(ctx, "alice", plain, request, TimePoint{}))
      << "a device that did not offer it";
  EXPECT_FALSE(serve_login_code_request(LoginCodeRequests{}, "alice",
                                        std::make_shared<OfferingLink>("login-code"), request,
                                        TimePoint{}))
      << "a relay without a store";
  auto link = std::make_shared<OfferingLink>("login-code");
  const std::string long_frame =
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"corvane/login_code","pad":")") +
      std::string(kRelayAnswerLimit, 'x') + "\"}";
  for (const std::string_view frame : std::initializer_list<std::string_view>{
           R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
           R"({"jsonrpc":"2.0","method":"corvane/login_code"})",
           R"({"jsonrpc":"2.0","id":{"a":1},"method":"corvane/login_code"})",
           R"({"jsonrpc":"2.0","id":1.5,"method":"corvane/login_code"})",
           R"({"jsonrpc":"2.0","id":1,"method":7})",
           R"({"jsonrpc":"2.0","id":1,"result":{}})",
           R"(["corvane/login_code"])",
           R"(not json)",
           long_frame,
       }) {
    EXPECT_FALSE(serve_login_code_request(ctx, "alice", link, frame, TimePoint{})) << frame;
  }
  EXPECT_TRUE(link->frames.empty());
  EXPECT_TRUE(plain->frames.empty());
}

}  // namespace
}  // namespace corvane::relay
