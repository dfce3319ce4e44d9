#include "relay/cluster/nats_router.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "relay/cluster/subjects.h"
#include "relay/mcp/mcp_messages.h"
#include "relay/tests/nats_test_server.h"

namespace corvane::relay::cluster {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds every wait, so that a lost message fails the test instead of hanging it.
constexpr auto kPatience = seconds(60);

// A device session as the router sees it; the router calls it from libnats threads.
class FakeLink : public DeviceLink {
 public:
  void send_text(std::string frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Frame n (from 0) once it has come; empty if it never does.
  std::string frame(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return frames_.size() > n; });
    return frames_.size() > n ? frames_[n] : std::string();
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  bool closed_ = false;
};

// A device session of an agent that offered to take `at_once` requests at once and to stop
// calls.
class ExtendedLink : public FakeLink {
 public:
  explicit ExtendedLink(std::size_t at_once)
      : at_once_(at_once), offer_(Capabilities::parse("concurrent=8, cancel")) {}
  const Capabilities& capabilities() const override { return offer_; }
  std::size_t max_in_flight() const override { return at_once_; }

 private:
  std::size_t at_once_;
  Capabilities offer_;
};

// The replies to one test's requests, in the order they came.
class Answers {
 public:
  ReplyFn fn() {
    return [this](RouterReply reply) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(reply));
      changed_.notify_all();
    };
  }
  // Reply n (from 0) once it has come.
  std::optional<RouterReply> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return got_.size() > n; });
    if (got_.size() <= n) return std::nullopt;
    return got_[n];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RouterReply> got_;
};

ClientRequest request(const Json& id, const Json& params = Json::object()) {
  return ClientRequest{
      Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}},
      dump_compact(id)};
}

// A client's notifications/cancelled for its request id.
Json cancel(int id) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", "user"}}}};
}

std::string relay_id(const std::string& frame) { return dump_compact(Json::parse(frame)["id"]); }

void device_answers(RequestRouter& router, const DeviceLink* link, std::string frame) {
  auto answer = scan_device_answer(frame);
  ASSERT_TRUE(answer.has_value()) << frame.substr(0, 200);
  router.on_device_answer("alice", link, std::move(frame), *answer);
}

std::string error_of(const RouterReply& reply) {
  Json r = Json::parse(reply.text);
  return std::to_string(r["error"]["code"].get<int>()) + " " +
         r["error"]["message"].get<std::string>() + " id=" + dump_compact(r["id"]);
}

class NatsRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
    auto a = server.connect(server.url());
    auto b = server.connect(server.url());
    ASSERT_TRUE(a.ok() && b.ok());
    a_client = std::move(*a);
    b_client = std::move(*b);
  }

  static NatsRouter::Options options() {
    NatsRouter::Options o;
    o.local.request_timeout = seconds(300);
    o.owners.replicas = 1;  // one server
    return o;
  }

  // Node a holds the clients, node b the device.
  void start(const NatsRouter::Options& o = options()) {
    auto a = NatsRouter::create(*a_client, o);
    auto b = NatsRouter::create(*b_client, o);
    ASSERT_TRUE(a.ok() && b.ok());
    a_router = std::move(*a);
    b_router = std::move(*b);
  }

  // A session of the device held by node, in force at the NATS server on return.
  static std::shared_ptr<FakeLink> hold(NatsRouter& node) {
    auto link = std::make_shared<FakeLink>();
    node.attach("alice", link);
    EXPECT_TRUE(node.settle(seconds(10)));
    return link;
  }

  // Writes the device's ownership record as a node with that id would.
  void write_owner(const std::string& node) {
    auto bucket = KvBucket::open(*a_client, options().owners);
    ASSERT_TRUE(bucket.ok()) << bucket.error();
    ASSERT_TRUE((*bucket)->put(owner_key(device_key("alice")), node).ok());
  }

  // Declared first: routers answer what they hold when they are destroyed.
  Answers answers;
  NatsServer server;
  std::unique_ptr<NatsClient> a_client;
  std::unique_ptr<NatsClient> b_client;
  std::unique_ptr<NatsRouter> a_router;
  std::unique_ptr<NatsRouter> b_router;
  TimePoint t0 = Clock::now();
};

// What a router on one machine gives a client for the device's frame: the cluster must hand
// over the same bytes.
RouterReply local_reply(const ClientRequest& req, const std::string& frame_with_id_marker) {
  LocalRouter local({});
  auto link = std::make_shared<FakeLink>();
  local.attach("alice", link);
  std::optional<RouterReply> got;
  local.submit("alice", "s", req, Clock::now(), [&](RouterReply r) { got = std::move(r); });
  std::string frame = frame_with_id_marker;
  frame.replace(frame.find("@ID@"), 4, relay_id(link->frame(0)));
  auto answer = scan_device_answer(frame);
  local.on_device_answer("alice", link.get(), frame, *answer);
  return *got;
}

TEST_F(NatsRouterTest, RequestsFromEveryNodeReachTheDeviceInOrderAndComeBackAsOnOneMachine) {
  start();
  auto link = hold(*b_router);
  // From the device's node as well: its own clients go through the device's subject too.
  struct Case {
    NatsRouter* from;
    Json id;
    std::string device_frame;  // @ID@ is the id the device was given
  };
  const std::vector<Case> cases = {
      {a_router.get(), 1, R"({"jsonrpc":"2.0","id":@ID@,"result":{"content":[]}})"},
      {b_router.get(), "x\u00e9",
       R"({"result":{"text":"caf\u00e9 \u2603 ☃"},"jsonrpc":"2.0","id":@ID@})"},
      {a_router.get(), 123456789012345678, R"({"jsonrpc":"2.0","id":@ID@,"error":{"code":-1}})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].from->submit("alice", "s" + std::to_string(i), request(cases[i].id), t0, answers.fn());
    // Published and taken by the server before the next node publishes.
    ASSERT_TRUE(cases[i].from->settle(seconds(10)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    std::string sent = link->frame(i);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Json::parse(sent)["method"], "tools/call");
    // One request at a time: the next is sent only when this one is answered.
    EXPECT_EQ(link->frame_count(), i + 1);
    std::string frame = cases[i].device_frame;
    frame.replace(frame.find("@ID@"), 4, relay_id(sent));
    device_answers(*b_router, link.get(), frame);
    auto reply = answers.wait(i);
    ASSERT_TRUE(reply.has_value());
    RouterReply expected = local_reply(request(cases[i].id), cases[i].device_frame);
    EXPECT_EQ(reply->outcome, expected.outcome);
    EXPECT_EQ(reply->text, expected.text);
    EXPECT_EQ(reply->result.has_value(), expected.result.has_value());
    if (reply->result && expected.result) {
      EXPECT_EQ(reply->result->of(reply->text), expected.result->of(expected.text));
    }
  }
  EXPECT_EQ(a_router->pending_count(), 0u);
  EXPECT_EQ(b_router->pending_count(), 0u);
  EXPECT_EQ(b_router->online_count(), 1u);
  EXPECT_EQ(a_router->online_count(), 0u);
}

TEST_F(NatsRouterTest, TheOwnersQueueLimitHoldsForRequestsFromEveryNode) {
  NatsRouter::Options o = options();
  o.local.max_queued_per_device = 2;
  start(o);
  auto link = hold(*b_router);
  NatsRouter* from[] = {a_router.get(), a_router.get(), b_router.get(), a_router.get()};
  for (int n = 0; n < 4; ++n) {
    from[n]->submit("alice", "s", request(n, {{"n", n}}), t0, answers.fn());
    ASSERT_TRUE(from[n]->settle(seconds(10)));
    if (n == 0) {
      ASSERT_FALSE(link->frame(0).empty());  // at the device, not in the queue
    }
  }
  auto refused = answers.wait(0);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->outcome, ReplyOutcome::busy);
  EXPECT_EQ(error_of(*refused), "-32003 too many requests are waiting for this device id=3");
  for (std::size_t n = 0; n < 3; ++n) {
    std::string sent = link->frame(n);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Json::parse(sent)["params"]["n"], n) << "in arrival order";
    device_answers(*b_router, link.get(),
                   R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":{}})");
    auto reply = answers.wait(n + 1);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->outcome, ReplyOutcome::answered);
    EXPECT_EQ(Json::parse(reply->text)["id"], n);
  }
}

TEST_F(NatsRouterTest, NoNodeHoldsTheDeviceMeansOffline) {
  start();
  a_router->submit("alice", "s", request(1), t0, answers.fn());
  ASSERT_TRUE(a_router->settle(seconds(10)));
  auto link = hold(*b_router);
  b_router->detach("alice", link.get());
  ASSERT_TRUE(b_router->settle(seconds(10)));
  a_router->submit("alice", "s", request(2), t0, answers.fn());
  // The two answers may come back in either order: each is told "offline" by whichever node
  // answers its subject first.
  std::set<std::string> errors;
  for (std::size_t n = 0; n < 2; ++n) {
    auto reply = answers.wait(n);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->outcome, ReplyOutcome::offline);
    errors.insert(error_of(*reply));
  }
  EXPECT_EQ(errors, (std::set<std::string>{"-32000 device is offline id=1",
                                           "-32000 device is offline id=2"}));
  EXPECT_EQ(link->frame_count(), 0u);
  EXPECT_EQ(a_router->pending_count(), 0u);
}

// A node cut off from NATS keeps its subscriptions at the servers until their ping time-out,
// and believes it still holds its devices. Once a device has opened a session elsewhere, no
// request may go to it: each would wait for an acknowledgement that never comes.
TEST_F(NatsRouterTest, AStaleOwnerIsNeverChosenOnceTheDeviceHasMoved) {
  start();
  // The stale node: it owned the device, and its subscription lives on but answers nothing.
  const std::string stale = "00000000000000aa";
  write_owner(stale);
  natsSubscription* lingering = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&lingering, b_client->connection(),
                                         node_devices_subject(stale).c_str()),
            NATS_OK);
  ASSERT_EQ(natsConnection_FlushTimeout(b_client->connection(), 10000), NATS_OK);
  auto link = hold(*b_router);
  ASSERT_TRUE(a_router->settle(seconds(10)));
  constexpr int kRequests = 24;
  for (int n = 0; n < kRequests; ++n) {
    NatsRouter& from = n % 2 == 0 ? *a_router : *b_router;
    from.submit("alice", "s", request(n), t0, answers.fn());
    std::string sent = link->frame(static_cast<std::size_t>(n));
    ASSERT_FALSE(sent.empty()) << n;
    device_answers(*b_router, link.get(),
                   R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":{}})");
    auto reply = answers.wait(static_cast<std::size_t>(n));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->outcome, ReplyOutcome::answered) << reply->text;
  }
  natsMsg* msg = nullptr;
  EXPECT_EQ(natsSubscription_NextMsg(&msg, lingering, 200), NATS_TIMEOUT)
      << "a request went to the stale node";
  if (msg != nullptr) natsMsg_Destroy(msg);
  natsSubscription_Destroy(lingering);
}

// Two sessions opened at once on two nodes: the later record wins on both, whatever the
// nodes' clocks, and the older session closes.
TEST_F(NatsRouterTest, TheNewestOwnershipWinsOnEveryNode) {
  start();
  auto on_a = std::make_shared<FakeLink>();
  auto on_b = std::make_shared<FakeLink>();
  a_router->attach("alice", on_a);
  b_router->attach("alice", on_b);
  ASSERT_TRUE(a_router->settle(seconds(10)));
  ASSERT_TRUE(b_router->settle(seconds(10)));
  auto bucket = KvBucket::open(*a_client, options().owners);
  ASSERT_TRUE(bucket.ok());
  auto record = (*bucket)->get(owner_key(device_key("alice")));
  ASSERT_TRUE(record.ok() && record->has_value());
  const bool a_won = **record == a_router->node_id();
  FakeLink& loser = a_won ? *on_b : *on_a;
  NatsRouter& losing_node = a_won ? *b_router : *a_router;
  ASSERT_TRUE(loser.wait_closed());
  losing_node.detach("alice", &loser);
  EXPECT_TRUE(eventually([&] { return !losing_node.online("alice"); }));
  losing_node.submit("alice", "s", request(1), t0, answers.fn());
  FakeLink& winner = a_won ? *on_a : *on_b;
  std::string sent = winner.frame(0);
  ASSERT_FALSE(sent.empty());
  device_answers(a_won ? *a_router : *b_router, &winner,
                 R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":{}})");
  auto reply = answers.wait(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text, R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

// The relay's out leg starts when the answer reaches the client's node; the reply is run
// elsewhere (run_reply), so the time must travel with it.
TEST_F(NatsRouterTest, AnAnswerFromAnotherNodeCarriesWhenItArrived) {
  start();
  auto link = hold(*b_router);
  a_router->submit("alice", "s", request(3), t0, answers.fn());
  std::string sent = link->frame(0);
  ASSERT_FALSE(sent.empty());
  const TimePoint before = Clock::now();
  device_answers(*b_router, link.get(),
                 R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":{}})");
  auto reply = answers.wait(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->outcome, ReplyOutcome::answered);
  EXPECT_GE(reply->device_answered, before);
  EXPECT_LE(reply->device_answered, Clock::now());
}

TEST_F(NatsRouterTest, AHundredMebibyteAnswerCrossesInChunks) {
  start();
  auto link = hold(*b_router);
  a_router->submit("alice", "s", request(7), t0, answers.fn());
  std::string sent = link->frame(0);
  ASSERT_FALSE(sent.empty());
  const std::size_t size = 100u << 20;
  std::string frame = R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":{"text":")";
  frame.append(size, 'a');
  frame += R"("}})";
  device_answers(*b_router, link.get(), std::move(frame));
  auto reply = answers.wait(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->outcome, ReplyOutcome::answered);
  std::string prefix = R"({"jsonrpc":"2.0","id":7,"result":{"text":")";
  ASSERT_EQ(reply->text.size(), prefix.size() + size + 3);
  EXPECT_EQ(reply->text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(reply->text.find_first_not_of('a', prefix.size()), prefix.size() + size);
  EXPECT_EQ(reply->text.substr(prefix.size() + size), R"("}})");
  ASSERT_TRUE(reply->result.has_value());
  EXPECT_EQ(reply->result->begin, prefix.size() - 9);
  EXPECT_EQ(reply->result->end, reply->text.size() - 1);
}

TEST_F(NatsRouterTest, LongRequestsAndAnswersGoInChunksBothWays) {
  NatsRouter::Options o = options();
  o.max_chunk = 16 * 1024;
  o.window_chunks = 2;
  start(o);
  auto link = hold(*b_router);
  const std::string text(300 * 1024 + 17, 'q');
  a_router->submit("alice", "session-1", request("long", {{"text", text}}), t0, answers.fn());
  std::string sent = link->frame(0);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Json::parse(sent)["params"]["text"], text);
  const std::string long_answer(200 * 1024 + 5, 'z');
  device_answers(
      *b_router, link.get(),
      R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":{"t":")" + long_answer + "\"}}");
  auto reply = answers.wait(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text, R"({"jsonrpc":"2.0","id":"long","result":{"t":")" + long_answer + "\"}}");
}

TEST_F(NatsRouterTest, ARequestWhoseOwnerDiesIsAnsweredOnceAndNeverSentAgain) {
  struct Case {
    const char* name;
    bool close_connection;  // or stop its heartbeats
  };
  for (const Case c : {Case{"heartbeats stop", false}, Case{"connection closed", true}}) {
    SCOPED_TRACE(c.name);
    Answers died;
    NatsRouter::Options o = options();
    o.heartbeat_interval = milliseconds(100);
    start(o);
    auto link = hold(*b_router);
    a_router->submit("alice", "s", request(1, {{"name", "shell"}}), t0, died.fn());
    std::string sent = link->frame(0);
    ASSERT_FALSE(sent.empty());
    if (c.close_connection) {
      natsConnection_Close(b_client->connection());
    } else {
      b_router->pause_heartbeats(true);
    }
    auto reply = died.wait(0);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->outcome, ReplyOutcome::gone);
    EXPECT_EQ(error_of(*reply), "-32002 the device disconnected before answering id=1");
    EXPECT_EQ(a_router->pending_count(), 0u);
    if (!c.close_connection) {
      // The owner still lives: the device's late answer is dropped, and nothing was sent
      // again (the device would now be given it).
      device_answers(*b_router, link.get(),
                     R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":{}})");
      ASSERT_TRUE(b_router->settle(seconds(10)));
      ASSERT_TRUE(a_router->settle(seconds(10)));
    }
    EXPECT_EQ(link->frame_count(), 1u);
    EXPECT_EQ(died.count(), 1u);
    a_router.reset();
    b_router.reset();
    if (c.close_connection) {
      auto again = server.connect(server.url());
      ASSERT_TRUE(again.ok());
      b_client = std::move(*again);
    }
  }
}

TEST_F(NatsRouterTest, ANewSessionOnAnotherNodeTakesOverAndTheOldOnesRequestsAreAnswered) {
  start();
  auto old_link = hold(*a_router);
  b_router->submit("alice", "s", request(1), t0, answers.fn());
  ASSERT_FALSE(old_link->frame(0).empty());
  auto new_link = hold(*b_router);
  ASSERT_TRUE(old_link->wait_closed());
  // As the old session does when its socket closes.
  a_router->detach("alice", old_link.get());
  auto reply = answers.wait(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(error_of(*reply), "-32002 the device disconnected before answering id=1");
  ASSERT_TRUE(a_router->settle(seconds(10)));
  EXPECT_FALSE(a_router->online("alice"));
  EXPECT_TRUE(b_router->online("alice"));
  a_router->submit("alice", "s", request(2), t0, answers.fn());
  std::string sent = new_link->frame(0);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(Json::parse(sent)["id"].is_number_unsigned(), true);
  device_answers(*b_router, new_link.get(),
                 R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":{}})");
  auto second = answers.wait(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  EXPECT_EQ(old_link->frame_count(), 1u);
}

TEST_F(NatsRouterTest, CancellationsAndClientResponsesReachTheOwner) {
  start();
  auto link = hold(*b_router);
  a_router->submit("alice", "s", request(1), t0, answers.fn());
  std::string first = link->frame(0);
  ASSERT_FALSE(first.empty());
  a_router->submit("alice", "s", request(2), t0, answers.fn());
  // Still queued at the owner: answered there, and the device never sees it.
  a_router->forward("alice", "s", cancel(2));
  auto cancelled = answers.wait(0);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->outcome, ReplyOutcome::cancelled);
  EXPECT_EQ(error_of(*cancelled), "-32800 request cancelled id=2");
  // At the device: it is told, under the id it was given.
  a_router->forward("alice", "s", cancel(1));
  std::string told = link->frame(1);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(Json::parse(told)["method"], "notifications/cancelled");
  EXPECT_EQ(dump_compact(Json::parse(told)["params"]["requestId"]), relay_id(first));
  // Another session's id 1 is not this one.
  a_router->forward("alice", "other", cancel(1));
  const Json response = {{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"result", Json::object()}};
  a_router->forward("alice", "s", response);
  std::string forwarded = link->frame(2);
  ASSERT_FALSE(forwarded.empty());
  EXPECT_EQ(Json::parse(forwarded), response);
}

TEST_F(NatsRouterTest, ThroughAnotherNodeADeviceTakesItsNumberAtOnceAndStopsWhatIsCalledOff) {
  start();
  auto link = std::make_shared<ExtendedLink>(3);
  b_router->attach("alice", link);
  ASSERT_TRUE(b_router->settle(seconds(10)));
  auto n_of = [](const std::string& frame) { return Json::parse(frame)["params"]["n"]; };
  for (int n = 1; n <= 5; ++n)
    a_router->submit("alice", "s", request(n, {{"n", n}}), t0, answers.fn());
  // Three at once; the others wait at the owner.
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < 3; ++i) {
    sent.push_back(link->frame(i));
    ASSERT_FALSE(sent.back().empty()) << i;
    EXPECT_EQ(n_of(sent.back()), i + 1);
  }
  ASSERT_TRUE(a_router->settle(seconds(10)) && b_router->settle(seconds(10)));
  EXPECT_EQ(link->frame_count(), 3u);

  // Answered out of order: the second comes back first, and its place goes to the fourth.
  device_answers(*b_router, link.get(),
                 R"({"jsonrpc":"2.0","id":)" + relay_id(sent[1]) + R"(,"result":{}})");
  auto answered = answers.wait(0);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->outcome, ReplyOutcome::answered);
  EXPECT_EQ(answered->text, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  sent.push_back(link->frame(3));
  EXPECT_EQ(n_of(sent.back()), 4);

  // Called off: the device is told under its own id, the client hears at once, and the place
  // goes to the fifth without waiting for the device.
  a_router->forward("alice", "s", cancel(1));
  const Json told = Json::parse(link->frame(4));
  EXPECT_EQ(told["method"], "notifications/cancelled");
  EXPECT_EQ(dump_compact(told["params"]["requestId"]), relay_id(sent[0]));
  auto cancelled = answers.wait(1);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(error_of(*cancelled), "-32800 request cancelled id=1");
  sent.push_back(link->frame(5));
  EXPECT_EQ(n_of(sent.back()), 5);

  // The owner's own time-out tells the device of each call it gives up on.
  b_router->expire(t0 + seconds(400));
  std::set<std::string> given_up;
  for (std::size_t i = 6; i < 9; ++i) {
    const Json frame = Json::parse(link->frame(i));
    EXPECT_EQ(frame["params"]["reason"], "the device did not answer in time");
    given_up.insert(dump_compact(frame["params"]["requestId"]));
  }
  EXPECT_EQ(given_up,
            (std::set<std::string>{relay_id(sent[2]), relay_id(sent[3]), relay_id(sent[4])}));
  std::set<std::string> timed_out;
  for (std::size_t i = 2; i < 5; ++i) {
    auto reply = answers.wait(i);
    ASSERT_TRUE(reply.has_value()) << i;
    timed_out.insert(error_of(*reply));
  }
  EXPECT_EQ(timed_out, (std::set<std::string>{"-32005 the device did not answer in time id=3",
                                              "-32005 the device did not answer in time id=4",
                                              "-32005 the device did not answer in time id=5"}));
}

TEST_F(NatsRouterTest, ARequestsOwnTimeOutHoldsOnBothNodes) {
  start();
  auto link = hold(*b_router);
  ClientRequest long_call = request(1);
  long_call.timeout = std::chrono::hours(1);
  a_router->submit("alice", "s", std::move(long_call), t0, answers.fn());
  ASSERT_FALSE(link->frame(0).empty());
  // Past the routers' own 300 s, within the request's hour.
  a_router->expire(t0 + seconds(400));
  b_router->expire(t0 + seconds(400));
  ASSERT_TRUE(b_router->settle(seconds(10)) && a_router->settle(seconds(10)));
  EXPECT_EQ(a_router->pending_count(), 1u);
  EXPECT_EQ(link->frame_count(), 1u) << "no cancellation reached the device";
  b_router->expire(t0 + std::chrono::hours(2));
  auto reply = answers.wait(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(error_of(*reply), "-32005 the device did not answer in time id=1");
}

TEST_F(NatsRouterTest, TheClientsNodeKeepsTheDeadline) {
  start();
  auto link = hold(*b_router);
  a_router->submit("alice", "s", request(1), t0, answers.fn());
  std::string sent = link->frame(0);
  ASSERT_FALSE(sent.empty());
  a_router->expire(t0 + seconds(299));
  EXPECT_EQ(a_router->pending_count(), 1u);
  a_router->expire(t0 + seconds(300));
  auto reply = answers.wait(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->outcome, ReplyOutcome::timed_out);
  EXPECT_EQ(error_of(*reply), "-32005 the device did not answer in time id=1");
  EXPECT_EQ(a_router->pending_count(), 0u);
  // The device's late answer changes nothing on the client's side, and the owner lets go of
  // it although the client's node granted no credit for it.
  device_answers(*b_router, link.get(),
                 R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":")" +
                     std::string(5u << 20, 'l') + R"("})");
  EXPECT_TRUE(eventually([&] { return b_router->transfers() == 0; }));
  EXPECT_EQ(answers.count(), 1u);
  // Whatever was on its way has arrived: libnats leaks a message that a connection closes on
  // halfway.
  EXPECT_TRUE(a_router->settle(seconds(10)));
}

TEST_F(NatsRouterTest, ARequestWhoseAnswerWasLostIsAnsweredWhenTheOwnerNoLongerKnowsIt) {
  NatsRouter::Options o = options();
  o.heartbeat_interval = seconds(5);  // the stand-in owner below sends none
  o.probe_interval = milliseconds(50);
  start(o);
  // An owner that acknowledges and then, as after a lost answer, knows nothing of the request.
  natsConnection* owner = b_client->connection();
  const std::string inbox = node_inbox("0123456789abcdef");
  natsSubscription* requests = nullptr;
  natsSubscription* probes = nullptr;
  write_owner("0123456789abcdef");
  ASSERT_EQ(natsConnection_SubscribeSync(
                &requests, owner, device_subject("0123456789abcdef", device_key("alice")).c_str()),
            NATS_OK);
  ASSERT_EQ(natsConnection_SubscribeSync(&probes, owner, (inbox + ".>").c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_FlushTimeout(owner, 10000), NATS_OK);
  a_router->submit("alice", "s", request(1), t0, answers.fn());
  natsMsg* req = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&req, requests, 10000), NATS_OK);
  std::string ack = "ack 0123456789abcdef " + inbox + ".0.1\n";
  ASSERT_EQ(natsConnection_PublishString(owner, natsMsg_GetReply(req), ack.c_str()), NATS_OK);
  natsMsg_Destroy(req);
  natsMsg* probe = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&probe, probes, 10000), NATS_OK);
  EXPECT_EQ(std::string(natsMsg_GetData(probe), natsMsg_GetDataLength(probe)), "probe\n");
  ASSERT_EQ(natsConnection_PublishString(owner, natsMsg_GetReply(probe), "unknown\n"), NATS_OK);
  natsMsg_Destroy(probe);
  auto reply = answers.wait(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(error_of(*reply), "-32002 the device disconnected before answering id=1");
  EXPECT_EQ(a_router->pending_count(), 0u);
  natsSubscription_Destroy(requests);
  natsSubscription_Destroy(probes);
}

TEST_F(NatsRouterTest, AnAnswerStalledForLackOfCreditIsGivenUp) {
  NatsRouter::Options o = options();
  o.probe_interval = milliseconds(50);
  o.heartbeat_interval = seconds(10);  // the stand-in requester below sends none
  start(o);
  auto link = hold(*b_router);
  // A requesting node that takes the first chunk of the answer and never grants more.
  natsConnection* requester = a_client->connection();
  const std::string inbox = node_inbox("fedcba9876543210") + ".0.1";
  natsSubscription* replies = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&replies, requester, inbox.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_FlushTimeout(requester, 10000), NATS_OK);
  const std::string body = R"(s1{"id":1,"jsonrpc":"2.0","method":"tools/call"})";
  const std::string req =
      "req fedcba9876543210 1 300000 " + std::to_string(body.size()) + " 1 1\n" + body;
  ASSERT_EQ(natsConnection_PublishRequest(
                requester, device_subject(b_router->node_id(), device_key("alice")).c_str(),
                inbox.c_str(), req.data(), static_cast<int>(req.size())),
            NATS_OK);
  auto next = [&]() -> std::pair<std::string, std::string> {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, replies, 10000) != NATS_OK) return {};
    std::string data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    std::string reply = natsMsg_GetReply(msg) != nullptr ? natsMsg_GetReply(msg) : "";
    natsMsg_Destroy(msg);
    return {data.substr(0, data.find('\n')), reply};
  };
  auto [ack, none] = next();
  ASSERT_EQ(ack.rfind("ack " + b_router->node_id() + " ", 0), 0u) << ack;
  const std::string owner_inbox = ack.substr(ack.rfind(' ') + 1);
  std::string sent = link->frame(0);
  ASSERT_FALSE(sent.empty());
  device_answers(*b_router, link.get(),
                 R"({"jsonrpc":"2.0","id":)" + relay_id(sent) + R"(,"result":")" +
                     std::string(5u << 20, 'x') + R"("})");
  auto [first, from] = next();
  EXPECT_EQ(first.rfind("ans 0 ", 0), 0u) << first;
  EXPECT_EQ(from, owner_inbox);
  EXPECT_EQ(b_router->transfers(), 1u);
  // Asked about it, the owner keeps it while it moves and gives it up once it has not.
  bool given_up = eventually([&] {
    natsConnection_PublishRequest(requester, owner_inbox.c_str(), inbox.c_str(), "probe\n", 6);
    natsMsg* msg = nullptr;
    while (natsSubscription_NextMsg(&msg, replies, 20) == NATS_OK) {
      std::string data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
      natsMsg_Destroy(msg);
      if (data == "unknown\n") return true;
    }
    return false;
  });
  EXPECT_TRUE(given_up);
  EXPECT_EQ(b_router->transfers(), 0u);
  natsSubscription_Destroy(replies);
}

}  // namespace
}  // namespace corvane::relay::cluster
