#include "relay/devices/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace corvane::relay {
namespace {

using std::chrono::seconds;

class FakeLink : public DeviceLink {
 public:
  void send_text(std::string frame) override { frames.push_back(parse_json_strict(frame).value()); }
  void close() override { closed = true; }
  void close_for_restart() override { restarted = true; }
  void request_expired() override { ++expired; }
  std::size_t max_in_flight() const override { return takes; }
  const Capabilities& capabilities() const override { return offer; }
  std::vector<Json> frames;
  std::size_t takes = 1;
  Capabilities offer;
  bool closed = false;
  bool restarted = false;
  int expired = 0;
};

struct Answers {
  std::vector<Json> got;
  std::vector<ReplyOutcome> outcomes;
  std::vector<std::string> texts;
  ReplyFn fn() {
    return [this](RouterReply r) {
      got.push_back(parse_json_strict(r.text).value());
      outcomes.push_back(r.outcome);
      texts.push_back(std::move(r.text));
    };
  }
};

ClientRequest request(const Json& id, const std::string& method = "tools/list") {
  return ClientRequest{Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}}, dump_compact(id)};
}

// A frame from the device, as its session hands it over.
void device_sends(RequestRouter& router, const std::string& username, const DeviceLink* link,
                  const std::string& frame) {
  if (auto answer = scan_device_answer(frame))
    router.on_device_answer(username, link, frame, *answer);
}

std::string answer_to(const Json& frame, const std::string& text) {
  return dump_compact(Json{{"jsonrpc", "2.0"}, {"id", frame["id"]}, {"result", {{"text", text}}}});
}

class RouterTest : public ::testing::Test {
 protected:
  // Declared first: the router answers what is still pending when it is destroyed.
  Answers answers;
  LocalRouter router{LocalRouter::Options{seconds(300), 3}};
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  TimePoint t0{};
};

// A large answer still arriving is handed to the device session only for a request whose
// client reads the device's bytes unchanged, once, and frees the device's place at once.
TEST_F(RouterTest, OnlyAStreamableRequestIsHandedOverToItsArrivingAnswer) {
  router.attach("alice", link);
  ClientRequest streamable = request(5, "tools/call");
  streamable.streamable = true;
  router.submit("alice", "s1", request("plain", "tools/call"), t0, answers.fn());
  router.submit("alice", "s1", std::move(streamable), t0, answers.fn());
  ASSERT_EQ(link->frames.size(), 1u);
  std::uint64_t plain = link->frames[0]["id"].get<std::uint64_t>();
  EXPECT_FALSE(router.take_streamed("alice", link.get(), plain));
  device_sends(router, "alice", link.get(), answer_to(link->frames[0], "whole"));
  ASSERT_EQ(link->frames.size(), 2u);
  std::uint64_t relay_id = link->frames[1]["id"].get<std::uint64_t>();
  auto other = std::make_shared<FakeLink>();
  EXPECT_FALSE(router.take_streamed("alice", other.get(), relay_id));  // not its link
  EXPECT_FALSE(router.take_streamed("bob", link.get(), relay_id));
  auto taken = router.take_streamed("alice", link.get(), relay_id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id_text, "5");
  EXPECT_FALSE(router.take_streamed("alice", link.get(), relay_id));  // handed over once
  EXPECT_EQ(router.pending_count(), 0u);
  EXPECT_FALSE(router.busy("alice", link.get()));
  // The router has let go of it: neither a late whole answer nor the deadline answers it again.
  device_sends(router, "alice", link.get(), answer_to(link->frames[1], "late"));
  router.expire(t0 + seconds(1000));
  EXPECT_EQ(answers.got.size(), 1u);
  taken->reply(RouterReply{ReplyOutcome::answered, R"({"id":5,"result":{}})", std::nullopt, t0});
  EXPECT_EQ(answers.got.size(), 2u);
}

TEST_F(RouterTest, OfflineDeviceIsAnsweredAtOnce) {
  router.submit("alice", "s1", request(7), t0, answers.fn());
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(dump_compact(answers.got[0]),
            R"({"error":{"code":-32000,"message":"device is offline"},"id":7,"jsonrpc":"2.0"})");
}

TEST_F(RouterTest, ClientIdsAreMappedToRelayIdsAndBack) {
  router.attach("alice", link);
  // Two sessions use the same client id; the device sees distinct ids, one request at a time.
  router.submit("alice", "s1", request(1), t0, answers.fn());
  router.submit("alice", "s2", request(1), t0, answers.fn());
  router.submit("alice", "s2", request("x"), t0, answers.fn());
  ASSERT_EQ(link->frames.size(), 1u);
  Json first = link->frames[0];
  EXPECT_TRUE(first["id"].is_number_unsigned());
  device_sends(router, "alice", link.get(), answer_to(first, "one"));
  ASSERT_EQ(link->frames.size(), 2u);
  EXPECT_NE(link->frames[1]["id"], first["id"]);
  device_sends(router, "alice", link.get(), answer_to(link->frames[1], "two"));
  device_sends(router, "alice", link.get(), answer_to(link->frames[2], "three"));
  ASSERT_EQ(answers.got.size(), 3u);
  EXPECT_EQ(answers.got[0]["id"], 1);
  EXPECT_EQ(answers.got[0]["result"]["text"], "one");
  EXPECT_EQ(answers.got[1]["id"], 1);
  EXPECT_EQ(answers.got[1]["result"]["text"], "two");
  EXPECT_EQ(answers.got[2]["id"], "x");
  EXPECT_EQ(router.pending_count(), 0u);
  // A repeated or unknown answer changes nothing.
  device_sends(router, "alice", link.get(), answer_to(first, "again"));
  device_sends(router, "alice", link.get(), "not json");
  device_sends(router, "alice", link.get(), R"({"id":"1","result":{}})");
  EXPECT_EQ(answers.got.size(), 3u);
}

TEST_F(RouterTest, TimeoutFreesTheEntryAndTheSlot) {
  router.attach("alice", link);
  router.submit("alice", "s1", request(1), t0, answers.fn());
  router.submit("alice", "s1", request(2), t0 + seconds(10), answers.fn());
  router.expire(t0 + seconds(299));
  EXPECT_TRUE(answers.got.empty());
  router.expire(t0 + seconds(300));
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0]["id"], 1);
  EXPECT_EQ(answers.got[0]["error"]["code"], -32005);
  ASSERT_EQ(link->frames.size(), 2u) << "the next request goes out";
  EXPECT_TRUE(router.busy("alice", link.get()));
  // The late answer to the first request is dropped; the second is still delivered.
  device_sends(router, "alice", link.get(), answer_to(link->frames[0], "late"));
  EXPECT_EQ(answers.got.size(), 1u);
  device_sends(router, "alice", link.get(), answer_to(link->frames[1], "ok"));
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[1]["result"]["text"], "ok");
  EXPECT_FALSE(router.busy("alice", link.get()));
  EXPECT_EQ(router.pending_count(), 0u);
}

TEST_F(RouterTest, AnAnswerThatCannotBeReadIsAnErrorAtOnceNamingTheFault) {
  router.attach("alice", link);
  router.submit("alice", "s1", request("a"), t0, answers.fn());
  router.submit("alice", "s1", request("b"), t0, answers.fn());
  router.submit("alice", "s1", request("c"), t0, answers.fn());
  ASSERT_EQ(link->frames.size(), 1u);
  // What the device session hands over for a frame it cannot read.
  router.on_malformed_answer("alice", link.get(), "nested too deep", std::nullopt);
  ASSERT_EQ(answers.texts.size(), 1u);
  EXPECT_EQ(answers.texts[0],
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32008,)"
            R"("message":"the device sent a malformed answer: nested too deep"}})");
  EXPECT_EQ(answers.outcomes[0], ReplyOutcome::malformed);
  // The next request goes out; its real answer's late twin for "a" and a repeated answer are
  // dropped, but an id that was never sent fails the request at the device.
  ASSERT_EQ(link->frames.size(), 2u);
  device_sends(router, "alice", link.get(), answer_to(link->frames[0], "late"));
  EXPECT_EQ(answers.texts.size(), 1u);
  device_sends(router, "alice", link.get(), answer_to(link->frames[1], "ok"));
  device_sends(router, "alice", link.get(), answer_to(link->frames[1], "again"));
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[1]["result"]["text"], "ok");
  ASSERT_EQ(link->frames.size(), 3u);
  device_sends(router, "alice", link.get(), answer_to(Json{{"id", 999}}, "wrong"));
  ASSERT_EQ(answers.got.size(), 3u);
  EXPECT_EQ(answers.got[2]["id"], "c");
  EXPECT_EQ(answers.got[2]["error"]["message"],
            "the device sent a malformed answer: an id the relay did not send");
  // Nothing at the device: a bad frame changes nothing.
  router.on_malformed_answer("alice", link.get(), "a repeated key", std::nullopt);
  EXPECT_EQ(answers.got.size(), 3u);
  EXPECT_FALSE(router.busy("alice", link.get()));
  EXPECT_EQ(router.pending_count(), 0u);
}

TEST_F(RouterTest, WithSeveralRequestsAtTheDeviceABadFrameFailsOnlyTheOneItNames) {
  link->takes = 2;
  router.attach("alice", link);
  router.submit("alice", "s1", request("a"), t0, answers.fn());
  router.submit("alice", "s1", request("b"), t0, answers.fn());
  ASSERT_EQ(link->frames.size(), 2u);
  router.on_malformed_answer("alice", link.get(), "invalid UTF-8", std::nullopt);
  EXPECT_TRUE(answers.got.empty()) << "which of two it meant is unknown";
  const std::string bad = "{\"jsonrpc\":\"2.0\",\"id\": " + dump_compact(link->frames[1]["id"]) +
                          ",\"result\":\"\xC3\x28\"}";
  ASSERT_EQ(device_frame_fault(bad), "invalid UTF-8");
  router.on_malformed_answer("alice", link.get(), "invalid UTF-8", leading_answer_id(bad));
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0]["id"], "b");
  EXPECT_EQ(answers.got[0]["error"]["message"],
            "the device sent a malformed answer: invalid UTF-8");
  device_sends(router, "alice", link.get(), answer_to(link->frames[0], "ok"));
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[1]["result"]["text"], "ok");
}

// Requests given up on in a crowd (many queued behind a slow one, or many out at once) still
// know their late answers: those are dropped, well-formed or not, and fail no later request.
TEST(RouterLateAnswerTest, AnswersToRequestsGivenUpOnFailNoLaterRequest) {
  struct Case {
    std::size_t takes;
    int submitted;
  };
  for (const Case c : {Case{1, 40}, Case{24, 24}}) {
    SCOPED_TRACE(c.takes);
    Answers answers;
    LocalRouter router{LocalRouter::Options{seconds(300), 64}};
    auto link = std::make_shared<FakeLink>();
    link->takes = c.takes;
    router.attach("alice", link);
    for (int i = 0; i < c.submitted; ++i) {
      router.submit("alice", "s", request(i), TimePoint{}, answers.fn());
    }
    ASSERT_EQ(link->frames.size(), c.takes);
    const std::vector<Json> given_up = link->frames;
    router.expire(TimePoint{} + seconds(300));
    ASSERT_EQ(answers.got.size(), static_cast<std::size_t>(c.submitted));
    router.submit("alice", "s", request("next"), TimePoint{} + seconds(300), answers.fn());
    ASSERT_EQ(link->frames.size(), c.takes + 1);
    for (const Json& frame : given_up) {
      device_sends(router, "alice", link.get(), answer_to(frame, "late"));
      const std::string bad =
          "{\"jsonrpc\":\"2.0\",\"id\":" + dump_compact(frame["id"]) + ",\"result\":\"\x01\"}";
      router.on_malformed_answer("alice", link.get(), "a raw control character",
                                 leading_answer_id(bad));
    }
    ASSERT_EQ(answers.got.size(), static_cast<std::size_t>(c.submitted)) << answers.texts.back();
    device_sends(router, "alice", link.get(), answer_to(link->frames.back(), "ok"));
    ASSERT_EQ(answers.got.size(), static_cast<std::size_t>(c.submitted) + 1);
    EXPECT_EQ(answers.got.back()["result"]["text"], "ok");
  }
}

TEST_F(RouterTest, AnExpiredRequestNoLongerMakesTheDeviceBusy) {
  auto watched = std::make_shared<FakeLink>();
  router.attach("alice", watched);
  router.submit("alice", "s1", request(1), t0, answers.fn());
  EXPECT_TRUE(router.busy("alice", watched.get()));
  EXPECT_EQ(watched->expired, 0);
  router.expire(t0 + seconds(300));
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.outcomes[0], ReplyOutcome::timed_out);
  // A frozen computer is now silent and idle: its session is told, so that it can go at once.
  EXPECT_FALSE(router.busy("alice", watched.get()));
  EXPECT_EQ(watched->expired, 1);
}

TEST_F(RouterTest, TheAnswerIsTheDevicesBytesWithTheClientsIdAsWritten) {
  router.attach("alice", link);
  const std::string ids[] = {"1180591620717411303424", "-0.5e3", R"("Ab")", "18446744073709551616"};
  for (const auto& id_text : ids) {
    ClientRequest req{Json{{"jsonrpc", "2.0"},
                           {"id", parse_json_strict(id_text).value()},
                           {"method", "tools/list"}},
                      id_text};
    router.submit("alice", "s1", std::move(req), t0, answers.fn());
    Json sent = link->frames.back();
    std::string frame = R"({ "id" : )" + dump_compact(sent["id"]) +
                        R"(, "result" : {"text": "x y"}, "jsonrpc":"2.0" })";
    device_sends(router, "alice", link.get(), frame);
    ASSERT_FALSE(answers.texts.empty());
    EXPECT_EQ(answers.texts.back(),
              R"({ "id" : )" + id_text + R"(, "result" : {"text": "x y"}, "jsonrpc":"2.0" })");
    EXPECT_EQ(answers.outcomes.back(), ReplyOutcome::answered);
  }
}

TEST_F(RouterTest, TheReplyPointsAtTheDevicesResult) {
  router.attach("alice", link);
  std::optional<Span> result;
  std::string text;
  ClientRequest req = request("abc");
  router.submit("alice", "s1", std::move(req), t0, [&](RouterReply r) {
    result = r.result;
    text = std::move(r.text);
  });
  std::string relay_id = dump_compact(link->frames.back()["id"]);
  device_sends(router, "alice", link.get(),
               R"({"jsonrpc":"2.0","id":)" + relay_id + R"(,"result":{"tools":[1,2]}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->of(text), R"({"tools":[1,2]})");
  EXPECT_EQ(text, R"({"jsonrpc":"2.0","id":"abc","result":{"tools":[1,2]}})");
}

TEST_F(RouterTest, OnlyTheAnsweredReplyCarriesWhenTheDevicesFrameWasRead) {
  router.attach("alice", link);
  std::vector<RouterReply> replies;
  router.submit("alice", "s1", request(1), t0, [&](RouterReply r) { replies.push_back(r); });
  std::string frame =
      R"({"jsonrpc":"2.0","id":)" + dump_compact(link->frames.back()["id"]) + R"(,"result":{}})";
  auto answer = scan_device_answer(frame);
  ASSERT_TRUE(answer);
  answer->read_at = t0 + std::chrono::milliseconds(7);
  router.on_device_answer("alice", link.get(), frame, *answer);
  router.submit("alice", "s1", request(2), t0, [&](RouterReply r) { replies.push_back(r); });
  router.expire(t0 + std::chrono::hours(1));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].device_answered, t0 + std::chrono::milliseconds(7));
  EXPECT_EQ(replies[1].outcome, ReplyOutcome::timed_out);
  EXPECT_EQ(replies[1].device_answered, TimePoint{});
}

TEST_F(RouterTest, DisconnectAnswersEveryWaitingRequest) {
  router.attach("alice", link);
  router.submit("alice", "s1", request(1), t0, answers.fn());
  router.submit("alice", "s1", request(2), t0, answers.fn());
  router.detach("alice", link.get());
  ASSERT_EQ(answers.got.size(), 2u);
  for (const auto& a : answers.got) EXPECT_EQ(a["error"]["code"], -32002);
  EXPECT_FALSE(router.online("alice"));
  EXPECT_EQ(router.pending_count(), 0u);
}

TEST_F(RouterTest, NewSessionReplacesTheOld) {
  router.attach("alice", link);
  router.submit("alice", "s1", request(1), t0, answers.fn());
  router.submit("alice", "s1", request(2), t0, answers.fn());
  auto second = std::make_shared<FakeLink>();
  router.attach("alice", second);
  EXPECT_TRUE(link->closed);
  ASSERT_EQ(answers.got.size(), 1u) << "the request sent on the old session fails";
  EXPECT_EQ(answers.got[0]["id"], 1);
  ASSERT_EQ(second->frames.size(), 1u) << "the queued one goes to the new session";
  router.detach("alice", link.get());  // the old session ending later changes nothing
  EXPECT_TRUE(router.online("alice"));
  device_sends(router, "alice", link.get(), answer_to(second->frames[0], "stale link"));
  EXPECT_EQ(answers.got.size(), 1u);
  device_sends(router, "alice", second.get(), answer_to(second->frames[0], "ok"));
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[1]["id"], 2);
}

TEST_F(RouterTest, QueueIsBounded) {
  router.attach("alice", link);
  for (int i = 0; i < 5; ++i) router.submit("alice", "s", request(i), t0, answers.fn());
  // One in flight, three queued, the fifth refused.
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0]["id"], 4);
  EXPECT_EQ(answers.got[0]["error"]["code"], -32003);
}

TEST_F(RouterTest, CancelledNotificationsUseRelayIds) {
  router.attach("alice", link);
  router.submit("alice", "s1", request(1), t0, answers.fn());
  router.submit("alice", "s1", request(2), t0, answers.fn());
  auto cancel = [](const Json& id) {
    return Json{
        {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
  };
  // In flight: the device is told, with its own id.
  router.forward("alice", "s1", cancel(1));
  ASSERT_EQ(link->frames.size(), 2u);
  EXPECT_EQ(link->frames[1]["params"]["requestId"], link->frames[0]["id"]);
  // Still queued: dropped here and answered, the device never sees it.
  router.forward("alice", "s1", cancel(2));
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0]["id"], 2);
  EXPECT_EQ(answers.got[0]["error"]["code"], -32800);
  // Another session's id, or an unknown one, is not forwarded.
  router.forward("alice", "s2", cancel(1));
  EXPECT_EQ(link->frames.size(), 2u);
  // Other notifications pass unchanged.
  router.forward("alice", "s1", Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  ASSERT_EQ(link->frames.size(), 3u);
  EXPECT_EQ(link->frames[2]["method"], "notifications/initialized");
}

TEST_F(RouterTest, FramesTheDeviceCannotReadAreNeverSent) {
  LocalRouter small(LocalRouter::Options{seconds(300), 3, 60});
  small.attach("alice", link);
  ClientRequest big = request(1);
  big.message["params"] = {{"text", std::string(40, 'x')}};
  small.submit("alice", "s", big, t0, answers.fn());
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_EQ(answers.got[0]["error"]["code"], -32004);
  EXPECT_TRUE(link->frames.empty());
  small.forward("alice", "s",
                Json{{"method", "notifications/x"}, {"params", {{"text", std::string(60, 'x')}}}});
  EXPECT_TRUE(link->frames.empty());
  small.submit("alice", "s", request(2), t0, answers.fn());
  EXPECT_EQ(link->frames.size(), 1u);
}

TEST_F(RouterTest, DestructionAnswersWhatIsPending) {
  Answers late;
  {
    LocalRouter local(LocalRouter::Options{});
    local.attach("alice", link);
    local.submit("alice", "s", request(1), t0, late.fn());
    local.submit("alice", "s", request(2), t0, late.fn());
  }
  ASSERT_EQ(late.got.size(), 2u);
  for (const auto& a : late.got) EXPECT_EQ(a["error"]["code"], -32002);
}

TEST_F(RouterTest, DevicesAreIndependent) {
  auto other = std::make_shared<FakeLink>();
  router.attach("alice", link);
  router.attach("bob", other);
  router.submit("alice", "s", request(1), t0, answers.fn());
  router.submit("bob", "s", request(1), t0, answers.fn());
  ASSERT_EQ(link->frames.size(), 1u);
  ASSERT_EQ(other->frames.size(), 1u);
  // Bob's link cannot answer Alice's request: an id never sent to Bob ends Bob's own request.
  device_sends(router, "bob", other.get(), answer_to(link->frames[0], "forged"));
  device_sends(router, "alice", link.get(), answer_to(link->frames[0], "alice"));
  device_sends(router, "bob", other.get(), answer_to(other->frames[0], "bob"));
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.got[0]["error"]["code"], -32008);
  EXPECT_EQ(answers.got[1]["result"]["text"], "alice");
}

// Every shard's sessions close; what each was waiting for is answered when its reader detaches.
// A link that takes several requests at once gets that many out, and each answer, in any order,
// lets the next waiting one go; an expired one frees its place too.
TEST(RouterConcurrencyTest, UpToTheLinksNumberAreOutAtOnce) {
  struct Case {
    std::size_t takes;
    std::size_t out_first;  // sent before any answer, of 6 submitted
  };
  for (const Case c : {Case{1, 1}, Case{3, 3}, Case{8, 6}}) {
    SCOPED_TRACE(c.takes);
    Answers answers;
    LocalRouter router{LocalRouter::Options{seconds(300), 16}};
    auto link = std::make_shared<FakeLink>();
    link->takes = c.takes;
    router.attach("alice", link);
    for (int i = 0; i < 6; ++i) router.submit("alice", "s", request(i), TimePoint{}, answers.fn());
    ASSERT_EQ(link->frames.size(), c.out_first);
    // The newest one out is answered first: its place goes to the next in arrival order.
    device_sends(router, "alice", link.get(), answer_to(link->frames.back(), "last"));
    ASSERT_EQ(answers.got.size(), 1U);
    EXPECT_EQ(answers.got[0]["id"], Json(static_cast<int>(c.out_first) - 1));
    EXPECT_EQ(link->frames.size(), std::min<std::size_t>(c.out_first + 1, 6));
    EXPECT_TRUE(router.busy("alice", link.get()));
    // The rest answered newest first: never more out than the link takes, and every client
    // gets its own answer.
    std::vector<bool> answered(6, false);
    answered[c.out_first - 1] = true;
    while (answers.got.size() < 6) {
      std::size_t out = 0;
      for (std::size_t k = 0; k < link->frames.size(); ++k) out += answered[k] ? 0 : 1;
      ASSERT_LE(out, c.takes);
      std::size_t k = link->frames.size();
      while (answered[k - 1]) --k;
      answered[k - 1] = true;
      device_sends(router, "alice", link.get(), answer_to(link->frames[k - 1], "x"));
      EXPECT_EQ(answers.got.back()["id"], Json(static_cast<int>(k - 1)));
    }
    EXPECT_FALSE(router.busy("alice", link.get()));
  }
}

// A device that offered "cancel" hears of every request the relay gives up on, a client's
// notification or the relay's own time-out, and sends no answer: the client is answered at
// once and the device's place goes to the next request. A device that did not offer it is
// told only of the client's notification, and its place stays taken until it answers.
TEST(RouterCancelTest, ADeviceThatStopsCallsIsToldAndFreedAtOnce) {
  const auto cancel = [](const Json& id) {
    return Json{
        {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
  };
  for (const bool stops : {false, true}) {
    SCOPED_TRACE(stops);
    Answers answers;
    LocalRouter router{LocalRouter::Options{seconds(300), 16}};
    auto link = std::make_shared<FakeLink>();
    if (stops) link->offer.add(kCapCancel);
    router.attach("alice", link);
    router.submit("alice", "s", request(1), TimePoint{}, answers.fn());
    router.submit("alice", "s", request(2), TimePoint{} + seconds(10), answers.fn());
    router.submit("alice", "s", request(3), TimePoint{} + seconds(20), answers.fn());
    ASSERT_EQ(link->frames.size(), 1U);
    const Json first = link->frames[0]["id"];
    router.forward("alice", "s", cancel(1));
    ASSERT_EQ(link->frames.size(), stops ? 3U : 2U);
    EXPECT_EQ(link->frames[1]["method"], "notifications/cancelled");
    EXPECT_EQ(link->frames[1]["params"]["requestId"], first);
    if (!stops) {
      // Answered as before: the device's own answer comes, and then the next goes out.
      EXPECT_TRUE(answers.got.empty());
      device_sends(router, "alice", link.get(), answer_to(link->frames[0], "late"));
      ASSERT_EQ(link->frames.size(), 3U);
    }
    ASSERT_EQ(answers.got.size(), 1U);
    EXPECT_EQ(answers.got[0]["id"], 1);
    if (stops) {
      EXPECT_EQ(answers.got[0]["error"]["code"], -32800);
    }
    // The relay's own time-out of the second: a device that stops calls is told, with the
    // reason, and the third goes out.
    const Json second = link->frames[2]["id"];
    router.expire(TimePoint{} + seconds(311));
    ASSERT_EQ(answers.got.size(), 2U);
    EXPECT_EQ(answers.got[1]["error"]["code"], -32005);
    if (stops) {
      ASSERT_EQ(link->frames.size(), 5U);
      EXPECT_EQ(
          dump_compact(link->frames[3]),
          R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"reason":"the device did not answer in time","requestId":)" +
              dump_compact(second) + "}}");
      EXPECT_EQ(link->frames[4]["method"], "tools/list");
    } else {
      ASSERT_EQ(link->frames.size(), 4U);
      EXPECT_EQ(link->frames[3]["method"], "tools/list");
    }
  }
}

TEST(ShardedRouterTest, CloseAllClosesEverySession) {
  Answers answers;
  ShardedRouter router(LocalRouter::Options{seconds(300), 3}, 4);
  std::vector<std::shared_ptr<FakeLink>> links;
  for (const char* name : {"alice", "bob", "carol", "dave", "erin"}) {
    links.push_back(std::make_shared<FakeLink>());
    router.attach(name, links.back());
  }
  router.submit("alice", "s", request(1), TimePoint{}, answers.fn());
  router.close_all();
  for (const auto& l : links) EXPECT_TRUE(l->closed);
  router.detach("alice", links[0].get());
  ASSERT_EQ(answers.outcomes, std::vector<ReplyOutcome>{ReplyOutcome::gone});
  EXPECT_EQ(router.pending_count(), 0u);
}

// A stopping relay moves its devices: each takes no new request (moved, never sent), finishes
// what it was given (the queued ones included) and is then told to reconnect; `now` tells the
// busy ones too.
TEST(ShardedRouterTest, MovingDevicesTellsEachOnceItsRequestsAreAnswered) {
  Answers answers;
  ShardedRouter router(LocalRouter::Options{seconds(300), 8}, 4);
  auto idle = std::make_shared<FakeLink>();
  auto busy = std::make_shared<FakeLink>();
  auto stuck = std::make_shared<FakeLink>();
  router.attach("idle", idle);
  router.attach("busy", busy);
  router.attach("stuck", stuck);
  router.submit("busy", "s", request(1), TimePoint{}, answers.fn());
  router.submit("busy", "s", request(2), TimePoint{}, answers.fn());
  router.submit("stuck", "s", request(3), TimePoint{}, answers.fn());
  router.move_devices(false);
  EXPECT_TRUE(idle->restarted);
  EXPECT_FALSE(busy->restarted);
  EXPECT_FALSE(stuck->restarted);
  for (const char* name : {"idle", "busy"}) {
    router.submit(name, "s", request(name), TimePoint{}, answers.fn());
  }
  ASSERT_EQ(answers.got.size(), 2u);
  EXPECT_EQ(answers.outcomes, (std::vector{ReplyOutcome::moved, ReplyOutcome::moved}));
  EXPECT_EQ(answers.got[0]["error"]["message"], "device is offline");
  EXPECT_TRUE(idle->frames.empty());
  // The queued request still goes out when the first is answered, then the device is told.
  device_sends(router, "busy", busy.get(), answer_to(busy->frames[0], "one"));
  ASSERT_EQ(busy->frames.size(), 2u);
  EXPECT_FALSE(busy->restarted);
  device_sends(router, "busy", busy.get(), answer_to(busy->frames[1], "two"));
  EXPECT_TRUE(busy->restarted);
  ASSERT_EQ(answers.got.size(), 4u);
  EXPECT_EQ(answers.got[3]["result"]["text"], "two");
  router.move_devices(true);
  EXPECT_TRUE(stuck->restarted);
  EXPECT_FALSE(idle->closed || busy->closed || stuck->closed);
  for (auto [name, link] : {std::pair{"idle", idle}, {"busy", busy}, {"stuck", stuck}}) {
    router.detach(name, link.get());
  }
  EXPECT_EQ(answers.outcomes.back(), ReplyOutcome::gone);
  EXPECT_EQ(router.online_count(), 0u);
}

}  // namespace
}  // namespace corvane::relay
