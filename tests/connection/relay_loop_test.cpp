#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <future>
#include <set>

#include "connection/status.h"
#include "connection/tls_transport.h"
#include "support/loop_test_support.h"
#include "support/test_certs.h"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kConnecting = "connecting";
const std::string kConnected = "connected";
const std::string kDisconnected = "disconnected";

// Whether a connection's consent record is live in control: an operation posted to whichever
// session is live meets one (it then runs on that connection's strand).
bool session_is_live(connection::SessionControl& control) {
  std::promise<bool> met;
  std::future<bool> answer = met.get_future();
  control.post(0, [&met](connection::SessionState* session) { met.set_value(session != nullptr); });
  return answer.get();
}

class RelayLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_cert_dir();  // SSL_CERT_FILE before any TLS context exists
    ASSERT_TRUE(relay_.ok());
  }

  connection::LoopDeps deps(connection::RequestHandler handler = echo_handler()) {
    connection::LoopDeps d;
    d.transport = connection::make_tls_transport();
    d.sleeper = sleeper_;
    d.handler = std::move(handler);
    d.relay_host = relay_.host();
    d.log = log_.sink();
    return d;
  }

  FixtureRelay relay_;
  RecordingAppHandle handle_;
  LogRecorder log_;
  std::shared_ptr<FakeSleeper> sleeper_ = std::make_shared<FakeSleeper>();
  app::Runtime runtime_;
};

TEST_F(RelayLoopTest, HandshakeCarriesOnlyTheStandardHeadersAndTheEncodedToken) {
  LoopRunner loop(runtime_, handle_, test_config("tok+/=en"), deps());
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  const auto handshakes = relay_.handshakes();
  ASSERT_EQ(handshakes.size(), 1U);
  EXPECT_EQ(handshakes[0].method, "GET");
  EXPECT_EQ(handshakes[0].target, "/ws?token=tok%2B%2F%3Den");
  std::set<std::string> names;
  std::string host;
  std::string version;
  for (const auto& [name, value] : handshakes[0].headers) {
    std::string lower;
    for (const char c : name)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
    if (lower == "host") host = value;
    if (lower == "sec-websocket-version") version = value;
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version"}));
  EXPECT_EQ(host, "localhost:" + std::to_string(relay_.port()));
  EXPECT_EQ(version, "13");
  ASSERT_TRUE(eventually([&] { return statuses(handle_).size() >= 2; }));
  EXPECT_THAT(statuses(handle_), ElementsAre(kConnecting, kConnected));
  ASSERT_TRUE(loop.stop_and_wait());
}

TEST(RelayLoopCapabilities, OfferedInTheUpgradeAndTheRelaysOfferReachesTheSession) {
  process_cert_dir();
  FixtureRelay::Options options;
  options.capabilities = "cancel, concurrent=4, future-thing";
  FixtureRelay relay(options);
  ASSERT_TRUE(relay.ok());
  RecordingAppHandle handle;
  app::Runtime runtime;
  std::mutex mutex;
  std::vector<Capabilities> seen;
  connection::LoopDeps d;
  d.transport = connection::make_tls_transport();
  d.sleeper = std::make_shared<FakeSleeper>();
  d.relay_host = relay.host();
  d.offer.add(kCapConcurrent, "8").add(kCapCancel);
  d.handler = [&](connection::RpcRequest request, const config::AppConfig&,
                  connection::SessionState& session) -> asio::awaitable<connection::Reply> {
    {
      const std::lock_guard lock(mutex);
      seen.push_back(session.relay_capabilities);
    }
    co_return connection::ok_response(request.id, Json(request.method));
  };
  LoopRunner loop(runtime, handle, test_config(), d);
  ASSERT_TRUE(relay.wait_count("CONNECTED", 1));
  std::string offered;
  const auto handshakes = relay.handshakes();
  ASSERT_EQ(handshakes.size(), 1U);
  for (const auto& [name, value] : handshakes[0].headers) {
    if (name == "Corvane-Capabilities") offered = value;
  }
  EXPECT_EQ(offered, "cancel, concurrent=8");
  relay.send_text(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(relay.wait_count("RECV ", 1));
  {
    const std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_TRUE(seen[0].has(kCapCancel));
    EXPECT_EQ(seen[0].number(kCapConcurrent), 4U);
    EXPECT_TRUE(seen[0].has("future-thing"));
  }
  ASSERT_TRUE(loop.stop_and_wait());
}

TEST_F(RelayLoopTest, EachStatusEmitsTheEventThenTheTooltip) {
  LoopRunner loop(runtime_, handle_, test_config(), deps());
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  ASSERT_TRUE(loop.stop_and_wait());
  EXPECT_THAT(handle_.calls(), ElementsAre("event connection-status \"connecting\"",
                                           "tooltip Corvane \u2014 Connecting\u2026",
                                           "event connection-status \"connected\"",
                                           "tooltip Corvane \u2014 Connected",
                                           "event connection-status \"disconnected\"",
                                           "tooltip Corvane \u2014 Disconnected"));
}

TEST_F(RelayLoopTest, RequestsAreAnsweredInOrderOneAtATime) {
  std::mutex mutex;
  std::vector<std::string> trace;
  auto handler = [&](connection::RpcRequest request, const config::AppConfig&,
                     connection::SessionState&) -> asio::awaitable<connection::Reply> {
    const std::string id = dump_compact(request.id);
    {
      const std::lock_guard lock(mutex);
      trace.push_back("start " + id);
    }
    if (request.method == "slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
      co_await timer.async_wait(asio::use_awaitable);
    }
    {
      const std::lock_guard lock(mutex);
      trace.push_back("end " + id);
    }
    co_return connection::ok_response(request.id, Json(request.method));
  };
  LoopRunner loop(runtime_, handle_, test_config(), deps(handler));
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  relay_.send_text(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
  relay_.send_text(R"({"jsonrpc":"2.0","id":"two","method":"fast"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 2));
  EXPECT_THAT(relay_.received_texts(),
              ElementsAre(R"({"jsonrpc":"2.0","id":1,"result":"slow"})",
                          R"({"jsonrpc":"2.0","id":"two","result":"fast"})"));
  {
    const std::lock_guard lock(mutex);
    EXPECT_THAT(trace, ElementsAre("start 1", "end 1", "start \"two\"", "end \"two\""));
  }
  ASSERT_TRUE(loop.stop_and_wait());
}

TEST_F(RelayLoopTest, PingIsAnsweredWithItsPayloadAndOtherFramesAreIgnored) {
  LoopRunner loop(runtime_, handle_, test_config(), deps());
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  relay_.ping("payload-1");
  relay_.send_binary(R"({"jsonrpc":"2.0","id":7,"method":"binary"})");
  relay_.send_text("not json");
  relay_.send_text(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  relay_.send_text(R"({"jsonrpc":"2.0","id":8,"method":"after"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 1));
  ASSERT_TRUE(relay_.wait_count("PONG", 1));
  EXPECT_EQ(relay_.count("PONG payload-1"), 1U);
  EXPECT_THAT(relay_.received_texts(), ElementsAre(R"({"jsonrpc":"2.0","id":8,"result":"after"})"));
  EXPECT_EQ(relay_.count("CONNECTED"), 1U);
  EXPECT_TRUE(log_.lines().empty());
  ASSERT_TRUE(loop.stop_and_wait());
}

TEST_F(RelayLoopTest, AFrameNestedAMillionDeepIsDroppedAndTheNextRequestIsServed) {
  LoopRunner loop(runtime_, handle_, test_config(), deps());
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  constexpr std::size_t kDepth = 1'000'000;
  relay_.send_text(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" +
                   std::string(kDepth, '[') + std::string(kDepth, ']') + "}");
  relay_.send_text(std::string(kDepth, '{'));
  relay_.send_text(R"({"jsonrpc":"2.0","id":2,"method":"after"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 1));
  EXPECT_THAT(relay_.received_texts(), ElementsAre(R"({"jsonrpc":"2.0","id":2,"result":"after"})"));
  EXPECT_EQ(relay_.count("CONNECTED"), 1U);
  EXPECT_TRUE(log_.lines().empty());
  ASSERT_TRUE(loop.stop_and_wait());
}

// Large answers go straight to TLS, escaped while they are written: the relay must read the
// very text of the plain writer, and the connection must carry on with pings and requests.
TEST_F(RelayLoopTest, LargeAnswersArriveWholeAndTheConnectionCarriesOn) {
  std::string output;
  const std::string line = "out \"quoted\"\t\\ é … \xFF\x01\n";
  while (output.size() < (std::size_t{3} << 20)) output += line;
  const tools::ToolOutcome outcome =
      tools::ToolOutcome::success_parts({{R"({"exit_code":0,"stderr":")", Escape::None},
                                         {"", Escape::Once},
                                         {R"(","stdout":")", Escape::None},
                                         {output, Escape::Once},
                                         {R"("})", Escape::None}});
  const auto answer = [&outcome](const Json& id) {
    return connection::Reply::tool_text(
        connection::ok_response_head(id) + R"({"content":[{"text":)", outcome,
        R"(,"type":"text"}],"isError":false}})");
  };
  auto handler = [&answer](connection::RpcRequest request, const config::AppConfig&,
                           connection::SessionState&) -> asio::awaitable<connection::Reply> {
    if (request.method == "large") co_return answer(request.id);
    co_return connection::ok_response(request.id, Json(request.method));
  };
  for (const bool with_helper : {true, false}) {
    FixtureRelay relay;
    ASSERT_TRUE(relay.ok());
    auto d = deps(handler);
    d.relay_host = relay.host();
    if (with_helper) d.helper = runtime_.blocking();
    LoopRunner loop(runtime_, handle_, test_config(), std::move(d));
    ASSERT_TRUE(relay.wait_count("CONNECTED", 1));
    relay.send_text(R"({"jsonrpc":"2.0","id":1,"method":"large"})");
    relay.send_text(R"({"jsonrpc":"2.0","id":2,"method":"large"})");
    relay.ping("after");
    relay.send_text(R"({"jsonrpc":"2.0","id":3,"method":"small"})");
    ASSERT_TRUE(relay.wait_count("RECV", 3, std::chrono::seconds(60)));
    ASSERT_TRUE(relay.wait_count("PONG after", 1));
    const auto texts = relay.received_texts();
    ASSERT_EQ(texts.size(), 3U);
    EXPECT_TRUE(texts[0] == std::move(answer(Json(1))).str()) << with_helper;
    EXPECT_TRUE(texts[1] == std::move(answer(Json(2))).str()) << with_helper;
    EXPECT_EQ(texts[2], R"({"jsonrpc":"2.0","id":3,"result":"small"})");
    EXPECT_EQ(relay.count("CONNECTED"), 1U);
    ASSERT_TRUE(loop.stop_and_wait());
  }
}

TEST_F(RelayLoopTest, TextFrameWithInvalidUtf8FailsTheConnection) {
  LoopRunner loop(runtime_, handle_, test_config(), deps());
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  relay_.send_text(std::string("{\"id\":1,\"method\":\"\xff\xfe\"}"));
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 2));
  ASSERT_EQ(log_.lines().size(), 1U);
  EXPECT_THAT(log_.lines()[0], StartsWith("[ws] error: "));
  EXPECT_TRUE(relay_.received_texts().empty());
  ASSERT_TRUE(loop.stop_and_wait());
}

TEST_F(RelayLoopTest, ReconnectsAfterCloseAndAfterDropWithTheDelayResetEachTime) {
  LoopRunner loop(runtime_, handle_, test_config(), deps());
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  relay_.close();
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 2));
  relay_.drop();
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 3));
  ASSERT_TRUE(eventually([&] { return statuses(handle_).size() >= 8; }));
  EXPECT_THAT(sleeper_->delays(), ElementsAre(1000, 1000));
  EXPECT_THAT(statuses(handle_), ElementsAre(kConnecting, kConnected, kDisconnected, kConnecting,
                                             kConnected, kDisconnected, kConnecting, kConnected));
  // A Close frame from the relay is not a read error; it is not logged.
  for (const auto& line : log_.lines()) EXPECT_THAT(line, StartsWith("[ws] error: "));
  ASSERT_TRUE(loop.stop_and_wait());
}

TEST_F(RelayLoopTest, RefusedHandshakesBackOffOneTwoFourEightSixteenThenThirty) {
  sleeper_ = std::make_shared<FakeSleeper>(7);
  relay_.refuse(401);
  LoopRunner loop(runtime_, handle_, test_config("secret+token/value="), deps());
  ASSERT_TRUE(eventually([&] { return sleeper_->delays().size() == 8; }));
  // Dropping the sender closes the channel, which stops the loop as a message does.
  loop.drop_sender();
  ASSERT_TRUE(loop.wait_done());
  EXPECT_THAT(sleeper_->delays(), ElementsAre(1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000));
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) {
    expected.push_back(kConnecting);
    expected.push_back(kDisconnected);
  }
  EXPECT_EQ(statuses(handle_), expected);  // no status after a stop while waiting
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 8U);
  for (const auto& line : lines) {
    EXPECT_EQ(line,
              "[ws] connection failed: WebSocket handshake: the relay answered 401 Unauthorized");
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
  }
  EXPECT_EQ(relay_.count("CONNECTED"), 0U);
}

TEST_F(RelayLoopTest, TryNowEndsTheWaitAtOnceAndLaterWaitsRunTheirCourse) {
  sleeper_ = std::make_shared<FakeSleeper>(0);  // every wait lasts until something ends it
  relay_.refuse(503);
  connection::RetrySignal retry;
  retry.poke();  // nothing live yet: changes nothing
  auto d = deps();
  d.retry = &retry;
  LoopRunner loop(runtime_, handle_, test_config(), std::move(d));
  ASSERT_TRUE(eventually([&] { return sleeper_->delays().size() == 1; }));
  retry.poke();
  ASSERT_TRUE(eventually([&] { return sleeper_->delays().size() == 2; }));
  // The back-off goes on as after a wait that ran out, and the next wait is not cut short.
  EXPECT_THAT(sleeper_->delays(), ElementsAre(1000, 2000));
  ASSERT_TRUE(loop.stop_and_wait());
  EXPECT_EQ(sleeper_->delays().size(), 2U);
  EXPECT_THAT(statuses(handle_),
              ElementsAre(kConnecting, kDisconnected, kConnecting, kDisconnected));
  retry.poke();  // the loop has ended: nothing is left to wake
}

TEST_F(RelayLoopTest, StopWhileConnectedSendsCloseWithoutStatusAndDoesNotReconnect) {
  LoopRunner loop(runtime_, handle_, test_config(), deps());
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  ASSERT_TRUE(loop.stop_and_wait());
  ASSERT_TRUE(relay_.wait_count("DISCONNECTED", 1));
  EXPECT_EQ(relay_.count("CLOSE_RECEIVED"), 1U);
  EXPECT_THAT(relay_.close_codes(), ElementsAre(0));
  EXPECT_THAT(statuses(handle_), ElementsAre(kConnecting, kConnected, kDisconnected));
  EXPECT_TRUE(sleeper_->delays().empty());
  EXPECT_EQ(relay_.count("CONNECTED"), 1U);
}

TEST_F(RelayLoopTest, ModeChangeAppliesToTheNextRequestWithoutReconnecting) {
  std::mutex mutex;
  std::optional<config::AppConfig> shared = test_config();
  std::vector<config::ToolAuthMode> seen;
  auto d = deps([&](connection::RpcRequest request, const config::AppConfig& config,
                    connection::SessionState&) -> asio::awaitable<connection::Reply> {
    {
      const std::lock_guard lock(mutex);
      seen.push_back(config.auth_mode("shell_exec"));
    }
    co_return connection::ok_response(request.id, nullptr);
  });
  d.current_config = [&] {
    const std::lock_guard lock(mutex);
    return shared;
  };
  LoopRunner loop(runtime_, handle_, test_config(), d);
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  relay_.send_text(R"({"id":1,"method":"tools/call"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 1));
  {
    const std::lock_guard lock(mutex);
    shared->tool_auth_modes["shell_exec"] = config::ToolAuthMode::Disabled;
  }
  relay_.send_text(R"({"id":2,"method":"tools/call"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 2));
  {
    const std::lock_guard lock(mutex);
    EXPECT_THAT(seen,
                ElementsAre(config::ToolAuthMode::RequireEnable, config::ToolAuthMode::Disabled));
  }
  EXPECT_EQ(relay_.count("CONNECTED"), 1U);
  ASSERT_TRUE(loop.stop_and_wait());
}

TEST_F(RelayLoopTest, EveryConnectionStartsWithEmptyConsent) {
  // "consent" records consent in the session; every answer reports what the session holds.
  auto handler = [](connection::RpcRequest request, const config::AppConfig&,
                    connection::SessionState& session) -> asio::awaitable<connection::Reply> {
    if (request.method == "consent") session.consented_tools.push_back("shell_exec");
    co_return connection::ok_response(request.id, Json(session.consented_tools));
  };
  LoopRunner loop(runtime_, handle_, test_config(), deps(handler));
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  relay_.send_text(R"({"id":1,"method":"consent"})");
  relay_.send_text(R"({"id":2,"method":"look"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 2));
  relay_.drop();
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 2));
  relay_.send_text(R"({"id":3,"method":"look"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 3));
  EXPECT_THAT(relay_.received_texts(),
              ElementsAre(R"({"jsonrpc":"2.0","id":1,"result":["shell_exec"]})",
                          R"({"jsonrpc":"2.0","id":2,"result":["shell_exec"]})",
                          R"({"jsonrpc":"2.0","id":3,"result":[]})"));
  ASSERT_TRUE(loop.stop_and_wait());
}

// Short stall limits; what is asserted is the outcome, never the time taken. Opening keeps a
// generous limit so that a loaded machine still connects.
connection::ConnectionLimits short_limits() {
  connection::ConnectionLimits limits;
  limits.connect = std::chrono::seconds(20);
  limits.write_stall = std::chrono::milliseconds(300);
  limits.frame_stall = std::chrono::milliseconds(300);
  return limits;
}

// A relay that never finishes opening the connection: each attempt fails like any other.
TEST_F(RelayLoopTest, AStalledTlsHandshakeOrUpgradeTimesOutAndBacksOff) {
  const std::pair<FixtureRelay::Stall, std::string> cases[] = {
      {FixtureRelay::Stall::TlsHandshake, "[ws] connection failed: TLS handshake: timed out"},
      {FixtureRelay::Stall::Upgrade, "[ws] connection failed: WebSocket handshake: timed out"},
  };
  for (const auto& [stall, line] : cases) {
    SCOPED_TRACE(line);
    FixtureRelay relay;
    ASSERT_TRUE(relay.ok());
    relay.stall(stall);
    RecordingAppHandle handle;
    LogRecorder log;
    auto sleeper = std::make_shared<FakeSleeper>(1);
    auto d = deps();
    auto limits = short_limits();
    limits.connect = std::chrono::milliseconds(300);
    d.transport = connection::make_tls_transport(limits);
    d.relay_host = relay.host();
    d.log = log.sink();
    d.sleeper = sleeper;
    LoopRunner loop(runtime_, handle, test_config(), d);
    ASSERT_TRUE(eventually([&] { return sleeper->delays().size() == 2; }));
    ASSERT_TRUE(loop.stop_and_wait());
    EXPECT_THAT(log.lines(), ElementsAre(line, line));
    EXPECT_THAT(sleeper->delays(), ElementsAre(1000, 2000));
    EXPECT_THAT(statuses(handle),
                ElementsAre(kConnecting, kDisconnected, kConnecting, kDisconnected));
    EXPECT_EQ(relay.count("CONNECTED"), 0U);
  }
}

// Both ways an answer is written: a plain text through the WebSocket layer, and a tool's text
// in pieces straight to TLS.
TEST_F(RelayLoopTest, AnAnswerTheRelayStopsReadingEndsTheConnection) {
  // Far more than the socket buffers of both ends hold.
  const std::string bulk(std::size_t{12} << 20, 'x');
  const tools::ToolOutcome outcome = tools::ToolOutcome::success(bulk);
  auto handler = [&](connection::RpcRequest request, const config::AppConfig&,
                     connection::SessionState&) -> asio::awaitable<connection::Reply> {
    if (request.method == "pieced") {
      co_return connection::Reply::tool_text(
          connection::ok_response_head(request.id) + R"({"content":[{"text":)", outcome,
          R"(,"type":"text"}],"isError":false}})");
    }
    co_return connection::ok_response(request.id, Json(bulk));
  };
  for (const char* method : {"plain", "pieced"}) {
    SCOPED_TRACE(method);
    FixtureRelay relay;
    ASSERT_TRUE(relay.ok());
    relay.stall(FixtureRelay::Stall::Reads);
    LogRecorder log;
    auto sleeper = std::make_shared<FakeSleeper>();
    auto d = deps(handler);
    d.relay_host = relay.host();
    d.log = log.sink();
    d.sleeper = sleeper;
    d.helper = runtime_.blocking();
    d.transport = connection::make_tls_transport(short_limits());
    LoopRunner loop(runtime_, handle_, test_config(), std::move(d));
    ASSERT_TRUE(relay.wait_count("CONNECTED", 1));
    relay.stall(FixtureRelay::Stall::None);
    relay.send_text(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + "\"}");
    ASSERT_TRUE(relay.wait_count("CONNECTED", 2, std::chrono::seconds(90)));
    EXPECT_THAT(log.lines(), ElementsAre("[ws] error: no write progress for 300 ms"));
    EXPECT_THAT(sleeper->delays(), ElementsAre(1000));
    ASSERT_TRUE(loop.stop_and_wait());
  }
}

TEST_F(RelayLoopTest, AFrameBegunAndNeverFinishedEndsTheConnection) {
  auto d = deps();
  d.transport = connection::make_tls_transport(short_limits());
  LoopRunner loop(runtime_, handle_, test_config(), d);
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  relay_.send_unfinished_frame();
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 2));
  EXPECT_THAT(log_.lines(), ElementsAre("[ws] error: a frame stayed unfinished for 300 ms"));
  // The new connection serves as usual.
  relay_.send_text(R"({"jsonrpc":"2.0","id":3,"method":"after"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 1));
  ASSERT_TRUE(loop.stop_and_wait());
}

TEST_F(RelayLoopTest, AnIdleConnectionNeverTimesOut) {
  connection::ConnectionLimits limits;
  limits.write_stall = std::chrono::milliseconds(50);
  limits.frame_stall = std::chrono::milliseconds(50);
  auto d = deps();
  d.transport = connection::make_tls_transport(limits);
  LoopRunner loop(runtime_, handle_, test_config(), d);
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  relay_.send_text(R"({"jsonrpc":"2.0","id":1,"method":"first"})");
  relay_.ping("after-a-request");
  ASSERT_TRUE(relay_.wait_count("PONG", 1));
  // Many times every limit of silence after a message and after a ping.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  relay_.send_text(R"({"jsonrpc":"2.0","id":2,"method":"second"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 2));
  EXPECT_EQ(relay_.count("CONNECTED"), 1U);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_THAT(statuses(handle_), ElementsAre(kConnecting, kConnected));
  ASSERT_TRUE(loop.stop_and_wait());
}

std::vector<Json> details(const RecordingAppHandle& handle) {
  std::vector<Json> out;
  for (const auto& e : handle.events_named("connection-detail")) out.push_back(e.payload);
  return out;
}

TEST_F(RelayLoopTest, EachFailedAttemptSaysWhatHappenedAndWhenTheNextTryIs) {
  sleeper_ = std::make_shared<FakeSleeper>(2);
  relay_.refuse(401);
  LoopRunner loop(runtime_, handle_, test_config("secret+token/value="), deps());
  ASSERT_TRUE(eventually([&] { return sleeper_->delays().size() == 3; }));
  loop.drop_sender();
  ASSERT_TRUE(loop.wait_done());
  const std::string error =
      "Cannot connect to the relay: WebSocket handshake: the relay answered 401 Unauthorized";
  EXPECT_THAT(details(handle_), ElementsAre(Json{{"error", error}, {"retry_in_ms", 1000}},
                                            Json{{"error", error}, {"retry_in_ms", 2000}},
                                            Json{{"error", error}, {"retry_in_ms", 4000}}));
  // The detail follows the status it explains; the status stays a bare string.
  const auto calls = handle_.calls();
  ASSERT_GE(calls.size(), 4U);
  EXPECT_EQ(calls[2], "event connection-status \"disconnected\"");
  EXPECT_EQ(calls[4], "event connection-detail " + dump_compact(details(handle_)[0]));
}

TEST_F(RelayLoopTest, ALostConnectionIsExplainedWithTheResetDelay) {
  LoopRunner loop(runtime_, handle_, test_config(), deps());
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  EXPECT_TRUE(details(handle_).empty());
  relay_.close();
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 2));
  relay_.drop();
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 3));
  ASSERT_TRUE(eventually([&] { return details(handle_).size() == 2; }));
  const auto seen = details(handle_);
  EXPECT_EQ(seen[0], (Json{{"error", "The relay closed the connection"}, {"retry_in_ms", 1000}}));
  EXPECT_EQ(seen[1]["retry_in_ms"], 1000);
  const std::string dropped = seen[1]["error"].get<std::string>();
  EXPECT_TRUE(dropped == "The connection to the relay ended" ||
              dropped.starts_with("Lost the connection to the relay: "))
      << dropped;
  ASSERT_TRUE(loop.stop_and_wait());
  EXPECT_EQ(details(handle_).size(), 2U);  // a stop is no failure
}

TEST_F(RelayLoopTest, DetailsNeverCarryTheAddressOrTheToken) {
  // A transport whose failure quotes the address it was given, as some libraries do.
  struct QuotingTransport : corvane::Transport {
    asio::awaitable<Result<std::unique_ptr<WsConnection>>> connect(std::string url,
                                                                   Capabilities) override {
      co_return make_error("cannot open " + url + " (token " + token + ")");
    }
    asio::awaitable<Result<HttpResponse>> post(std::string, std::string, std::string) override {
      co_return make_error("unused");
    }
    std::string token;
  };
  auto transport = std::make_shared<QuotingTransport>();
  transport->token = "secret+token/value=";
  sleeper_ = std::make_shared<FakeSleeper>(0);
  auto d = deps();
  d.transport = transport;
  LoopRunner loop(runtime_, handle_, test_config(transport->token), d);
  ASSERT_TRUE(eventually([&] { return details(handle_).size() == 1; }));
  loop.drop_sender();
  ASSERT_TRUE(loop.wait_done());
  EXPECT_EQ(details(handle_)[0]["error"],
            "Cannot connect to the relay: cannot open the relay (token <token>)");
  for (const auto& line : log_.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("wss://")));
  }
}

TEST_F(RelayLoopTest, TrayIconFollowsTheConnectionTheConsentAndTheModes) {
  std::mutex mutex;
  std::optional<config::AppConfig> shared = test_config();
  connection::SessionControl control;
  auto handler = [](connection::RpcRequest request, const config::AppConfig&,
                    connection::SessionState& session) -> asio::awaitable<connection::Reply> {
    session.consent(request.method);
    co_return connection::ok_response(request.id, nullptr);
  };
  auto d = deps(handler);
  d.sessions = &control;
  d.current_config = [&] {
    const std::lock_guard lock(mutex);
    return shared;
  };
  LoopRunner loop(runtime_, handle_, test_config(), d);
  ASSERT_TRUE(relay_.wait_count("CONNECTED", 1));
  ASSERT_TRUE(eventually([&] { return session_is_live(control); }));
  // Consent under a name that opens nothing leaves the icon as it is.
  relay_.send_text(R"({"id":1,"method":"mouse_move"})");
  relay_.send_text(R"({"id":2,"method":"write_file"})");
  ASSERT_TRUE(relay_.wait_count("RECV", 2));
  ASSERT_TRUE(eventually([&] { return handle_.tray_icons().size() == 3; }));

  std::atomic<bool> turned_off = false;
  control.post(0, [&](connection::SessionState* session) {
    ASSERT_NE(session, nullptr);
    connection::end_session_tool(*session, "write_file", handle_);
    turned_off = true;
  });
  ASSERT_TRUE(eventually([&] { return turned_off.load(); }));
  ASSERT_TRUE(eventually([&] { return handle_.tray_icons().size() == 4; }));
  {
    const std::lock_guard lock(mutex);
    shared->tool_auth_modes["shell_exec"] = config::ToolAuthMode::PreAuthorized;
  }
  control.post(0, [](connection::SessionState*) {});
  ASSERT_TRUE(eventually([&] { return handle_.tray_icons().size() == 5; }));
  ASSERT_TRUE(loop.stop_and_wait());
  EXPECT_THAT(handle_.tray_icons(),
              ElementsAre("corvane-disconnected", "corvane-connected", "corvane-active",
                          "corvane-connected", "corvane-active", "corvane-disconnected"));
  EXPECT_FALSE(session_is_live(control));
  EXPECT_EQ(handle_.events_named("tool-disabled").size(), 1U);
}

TEST(RelayLoopScrub, TokenIsRemovedRawAndEncoded) {
  EXPECT_EQ(connection::scrub_token("GET /ws?token=tok%2B%2F%3Den failed for tok+/=en", "tok+/=en"),
            "GET /ws?token=<token> failed for <token>");
  EXPECT_EQ(connection::scrub_token("nothing here", "tok+/=en"), "nothing here");
}

TEST(StatusTooltip, ExactTextsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"connected", "Corvane \u2014 Connected"},
      {"connecting", "Corvane \u2014 Connecting\u2026"},
      {"disconnected", "Corvane \u2014 Disconnected"},
      {"error", "Corvane \u2014 Disconnected"},
      {"Connected", "Corvane \u2014 Disconnected"},
      {"connected ", "Corvane \u2014 Disconnected"},
      {"", "Corvane \u2014 Disconnected"},
  };
  for (const auto& [status, tooltip] : cases) {
    EXPECT_EQ(connection::tooltip_for_status(status), tooltip) << status;
  }
}

// Certificates the client must refuse: each is a connection failure like any other.
class TlsRefusalTest : public ::testing::TestWithParam<FixtureRelay::Cert> {};

TEST_P(TlsRefusalTest, IsAConnectionFailureWithOneLogLineAndBackOff) {
  process_cert_dir();
  FixtureRelay::Options options;
  options.cert = GetParam();
  FixtureRelay relay(options);
  ASSERT_TRUE(relay.ok());
  RecordingAppHandle handle;
  LogRecorder log;
  auto sleeper = std::make_shared<FakeSleeper>(0);
  app::Runtime runtime;
  connection::LoopDeps d;
  d.transport = connection::make_tls_transport();
  d.sleeper = sleeper;
  d.handler = echo_handler();
  d.relay_host = relay.host();
  d.log = log.sink();
  LoopRunner loop(runtime, handle, test_config(), d);
  ASSERT_TRUE(eventually([&] { return sleeper->delays().size() == 1; }));
  ASSERT_TRUE(loop.stop_and_wait());
  EXPECT_THAT(statuses(handle), ElementsAre(kConnecting, kDisconnected));
  ASSERT_EQ(log.lines().size(), 1U);
  EXPECT_THAT(log.lines()[0], StartsWith("[ws] connection failed: TLS handshake: "));
  EXPECT_THAT(log.lines()[0], HasSubstr("certificate verify failed"));
  EXPECT_EQ(relay.count("CONNECTED"), 0U);
  EXPECT_TRUE(relay.handshakes().empty());
}

INSTANTIATE_TEST_SUITE_P(Certs, TlsRefusalTest,
                         ::testing::Values(FixtureRelay::Cert::WrongHost,
                                           FixtureRelay::Cert::UnknownCa,
                                           FixtureRelay::Cert::Expired),
                         [](const auto& info) {
                           switch (info.param) {
                             case FixtureRelay::Cert::WrongHost:
                               return std::string("WrongHost");
                             case FixtureRelay::Cert::UnknownCa:
                               return std::string("UnknownCa");
                             case FixtureRelay::Cert::Expired:
                               return std::string("Expired");
                             default:
                               return std::string("Valid");
                           }
                         });

}  // namespace
}  // namespace corvane::testing
