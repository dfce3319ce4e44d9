// The agent's own requests to the relay about the AI clients allowed (offered as "clients"),
// through the real loop and a fixture relay, from the window's commands.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <future>
#include <optional>

#include "app/app_state.h"
#include "app/commands.h"
#include "connection/relay_calls.h"
#include "connection/tls_transport.h"
#include "support/loop_test_support.h"
#include "support/test_certs.h"

namespace corvane::testing {
namespace {

using Answer = std::promise<Result<std::string>>;

class RelayCallsTest : public ::testing::Test {
 protected:
  // A relay offering relay_offer; the loop of an agent offering agent_offer, attached to the
  // window's state.
  bool connect(const std::string& relay_offer, const std::string& agent_offer) {
    process_cert_dir();
    FixtureRelay::Options options;
    options.capabilities = relay_offer;
    relay_.emplace(options);
    if (!relay_->ok()) return false;
    connection::LoopDeps d;
    d.transport = connection::make_tls_transport();
    d.sleeper = std::make_shared<FakeSleeper>();
    d.handler = echo_handler();
    d.relay_host = relay_->host();
    d.offer = Capabilities::parse(agent_offer);
    d.sessions = &state_.sessions;
    loop_.emplace(runtime_, handle_, test_config(), std::move(d));
    // The relay sees the upgrade before the loop has attached the session.
    return relay_->wait_count("CONNECTED", 1) && eventually([this] { return live(); });
  }

  // Whether the window reaches a live connection now.
  bool live() {
    std::promise<bool> attached;
    auto got = attached.get_future();
    state_.sessions.post(0, [&attached](connection::SessionState* session) {
      attached.set_value(session != nullptr);
    });
    return got.get();
  }

  // The request the agent sent last, parsed.
  Json last_request() {
    auto texts = relay_->received_texts();
    if (texts.empty()) return nullptr;
    auto parsed = parse_json_strict(texts.back());
    return parsed ? *parsed : Json(nullptr);
  }

  void answer_last(const std::string& member) {
    relay_->send_text(R"({"jsonrpc":"2.0","id":)" + dump_compact(last_request()["id"]) + "," +
                      member + "}");
  }

  static std::optional<Result<std::string>> wait(std::future<Result<std::string>>& f) {
    if (f.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  std::optional<FixtureRelay> relay_;
  RecordingAppHandle handle_;
  app::AppState state_;
  app::Runtime runtime_;
  std::optional<LoopRunner> loop_;
};

TEST_F(RelayCallsTest, WithoutBothOffersTheWindowIsToldTheListIsUnavailable) {
  for (const auto& [relay, agent] :
       {std::pair{"concurrent=8,cancel", "clients,concurrent=8"},
        {"clients", "concurrent=8"},
        // The agent's requests are there for the login codes, not for the clients.
        {"login-code", "clients,login-code"}}) {
    SCOPED_TRACE(std::string(relay) + " / " + agent);
    ASSERT_TRUE(connect(relay, agent));
    Answer listed;
    auto got = listed.get_future();
    app::get_ai_clients(state_, [&](Result<std::string> r) { listed.set_value(std::move(r)); });
    auto result = wait(got);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(result->value(), R"({"available":false})");
    Answer removed;
    auto gone = removed.get_future();
    app::remove_ai_client(handle_, state_, "c1",
                          [&](Result<std::string> r) { removed.set_value(std::move(r)); });
    result = wait(gone);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_TRUE(relay_->received_texts().empty()) << "nothing is sent to such a relay";
    ASSERT_TRUE(loop_->stop_and_wait());
    loop_.reset();
  }
}

TEST_F(RelayCallsTest, TheWindowsRequestsGoToTheRelayAndItsAnswersComeBack) {
  // "clients" alone: the frames are read while a call waits all the same.
  ASSERT_TRUE(connect("clients", "clients"));
  Answer listed;
  auto got = listed.get_future();
  app::get_ai_clients(state_, [&](Result<std::string> r) { listed.set_value(std::move(r)); });
  ASSERT_TRUE(relay_->wait_count("RECV", 1));
  Json request = last_request();
  EXPECT_EQ(request["method"], "corvane/list_clients");
  EXPECT_EQ(request["params"], Json::object());
  EXPECT_TRUE(request["id"].get<std::string>().starts_with("corvane-agent-"));
  // The relay's own request meanwhile is served as ever.
  relay_->send_text(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  ASSERT_TRUE(relay_->wait_count("RECV", 2));
  relay_->send_text(R"({"jsonrpc":"2.0","id":)" + dump_compact(request["id"]) +
                    R"(,"result":{"clients":[{"client_id":"c1","client_name":"One",)"
                    R"("client_site":"one.example","allowed_at":100,"last_used":200}],)"
                    R"("address_only":true}})");
  auto result = wait(got);
  ASSERT_TRUE(result && *result) << (result ? result->error() : "no answer");
  EXPECT_EQ(*parse_json_strict(result->value()),
            (Json{{"available", true},
                  {"clients", Json::array({Json{{"client_id", "c1"},
                                                {"client_name", "One"},
                                                {"client_site", "one.example"},
                                                {"allowed_at", 100},
                                                {"last_used", 200}}})},
                  {"address_only", true}}));

  Answer removed;
  auto gone = removed.get_future();
  app::remove_ai_client(handle_, state_, "c1",
                        [&](Result<std::string> r) { removed.set_value(std::move(r)); });
  ASSERT_TRUE(relay_->wait_count("RECV", 3));
  EXPECT_EQ(last_request()["method"], "corvane/remove_client");
  EXPECT_EQ(last_request()["params"], (Json{{"client_id", "c1"}}));
  answer_last(R"("result":{"removed":true})");
  result = wait(gone);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(result->value(), "null");

  Answer switched;
  auto set = switched.get_future();
  app::set_address_only(handle_, state_, true,
                        [&](Result<std::string> r) { switched.set_value(std::move(r)); });
  ASSERT_TRUE(relay_->wait_count("RECV", 4));
  EXPECT_EQ(last_request()["params"], (Json{{"allowed", true}}));
  answer_last(R"("error":{"code":-32603,"message":"database is locked"})");
  result = wait(set);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "database is locked");

  // The relay's word that a client was allowed reaches the window.
  relay_->send_text(R"({"jsonrpc":"2.0","method":"corvane/clients_changed"})");
  ASSERT_TRUE(eventually([&] {
    auto events = handle_.events();
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
             return e.name == "ai-clients-changed";
           }) == 2;  // after the removal, and now
  }));
  ASSERT_TRUE(loop_->stop_and_wait());
}

TEST_F(RelayCallsTest, ACallStillWaitingWhenTheConnectionEndsFailsAtOnce) {
  ASSERT_TRUE(connect("clients,concurrent=8", "clients,concurrent=8"));
  Answer listed;
  auto got = listed.get_future();
  app::get_ai_clients(state_, [&](Result<std::string> r) { listed.set_value(std::move(r)); });
  ASSERT_TRUE(relay_->wait_count("RECV", 1));
  // An answer to an id the agent never used is no answer.
  relay_->send_text(R"({"jsonrpc":"2.0","id":"corvane-agent-99","result":{}})");
  relay_->drop();
  auto result = wait(got);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), connection::kRelayCallNotConnected);
  ASSERT_TRUE(loop_->stop_and_wait());
}

// The time-out, on the strand of a bare io_context: nothing is read, so nothing answers.
TEST(RelayCallsUnitTest, AnUnansweredCallTimesOutAndLeavesNothingBehind) {
  boost::asio::io_context io;
  std::vector<std::string> sent;
  auto calls = std::make_shared<connection::RelayCalls>(io.get_executor(), nullptr);
  calls->start([&](std::string frame) { sent.push_back(std::move(frame)); });
  std::optional<Result<Json>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got = co_await calls->call("corvane/list_clients", Json::object(),
                                   std::chrono::milliseconds(20));
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), connection::kRelayCallTimedOut);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(calls->waiting(), 0u);
  // A late answer finds nothing.
  EXPECT_FALSE(calls->on_frame(R"({"jsonrpc":"2.0","id":"corvane-agent-1","result":{}})"));
}

}  // namespace
}  // namespace corvane::testing
