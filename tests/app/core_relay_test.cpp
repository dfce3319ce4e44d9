// The Core against a fixture relay on the build's relay port (CTest RESOURCE_LOCK relay_port).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/core.h"
#include "config/config_store.h"
#include "config/relay_host.h"
#include "support/loop_test_support.h"
#include "support/recording_opener.h"
#include "support/temp_home.h"
#include "support/test_certs.h"

namespace corvane::testing {
namespace {

std::optional<std::uint16_t> build_relay_port() {
  const auto hp = config::split_host_port(config::relay_host());
  if (hp.host != "localhost" && hp.host != "127.0.0.1") return std::nullopt;
  try {
    return static_cast<std::uint16_t>(std::stoul(hp.port));
  } catch (...) {
    return std::nullopt;
  }
}

class CoreRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_cert_dir();
    const auto port = build_relay_port();
    if (!port) GTEST_SKIP() << "the build's relay host is not on this machine";
    FixtureRelay::Options options;
    options.port = *port;
    options.token = "registered+token";
    relay_ = std::make_unique<FixtureRelay>(options);
    ASSERT_TRUE(relay_->ok()) << "cannot listen on 127.0.0.1:" << *port;
  }

  Result<std::string> call(app::Core& core, std::string_view command, const char* args) {
    std::promise<Result<std::string>> promise;
    auto future = promise.get_future();
    core.call(command, Json::parse(args),
              [&promise](Result<std::string> r) { promise.set_value(std::move(r)); });
    return future.get();
  }

  TempHome home_;
  // Made before any thread runs: it sets PATH.
  RecordingOpener browser_{home_.path()};
  std::unique_ptr<FixtureRelay> relay_;
  RecordingAppHandle handle_;
};

TEST_F(CoreRelayTest, RegisteredAtStartConnectsAfterTheStartupDelay) {
  ASSERT_TRUE(config::save_config(test_config("stored-token")).ok());
  app::Core core(handle_, {});
  const auto started = std::chrono::steady_clock::now();
  core.start();
  ASSERT_TRUE(relay_->wait_count("CONNECTED /ws?token=stored-token", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return statuses(handle_).size() >= 2; }));
  EXPECT_THAT(statuses(handle_), ::testing::ElementsAre("connecting", "connected"));
  EXPECT_EQ(handle_.tooltips().back(), "Corvane \u2014 Connected");
  // The Core is destroyed while connected.
}

TEST_F(CoreRelayTest, RegisterDeviceReplacesTheConnectionAndModesApply) {
  ASSERT_TRUE(config::save_config(test_config("stored-token")).ok());
  app::Core core(handle_, {});
  core.start();
  ASSERT_TRUE(relay_->wait_count("CONNECTED /ws?token=stored-token", 1));
  auto registered = call(core, "register_device", "{}");
  ASSERT_TRUE(registered.ok()) << registered.error();
  auto parsed = config::parse_config(*registered);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->token, "registered+token");
  EXPECT_EQ(*call(core, "get_config", "{}"), *registered);
  ASSERT_TRUE(relay_->wait_count("CONNECTED /ws?token=registered%2Btoken", 1));

  auto set = call(core, "set_tool_enabled", R"({"tool":"shell_exec","enabled":false})");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(*set, "null");
  auto loaded = config::load_config();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->auth_mode("shell_exec"), config::ToolAuthMode::Disabled);
  EXPECT_EQ((*loaded)->token, "registered+token");
}

// The text of a tools/call answer the relay received.
std::string answer_text(const std::string& frame) {
  return Json::parse(frame)["result"]["content"][0]["text"].get<std::string>();
}

TEST_F(CoreRelayTest, TurnOffEndsTheSessionsConsentAndOnlyTheConnectionItWasMeantFor) {
  ASSERT_TRUE(config::save_config(test_config("stored-token")).ok());
  app::Core core(handle_, {});
  core.start();
  ASSERT_TRUE(relay_->wait_count("CONNECTED", 1));
  ASSERT_TRUE(eventually([&] { return statuses(handle_).size() >= 2; }));
  const char* enable_shell =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"enable_tool","arguments":{"tool":"shell_exec"}}})";
  relay_->send_text(enable_shell);
  ASSERT_TRUE(relay_->wait_count("RECV", 1));
  EXPECT_EQ(*call(core, "get_session_tools", "{}"), R"(["shell_exec"])");
  ASSERT_EQ(handle_.notices().size(), 1U);
  const std::uint64_t first = handle_.notices()[0].generation;

  // A new connection, where the AI opens the tool again.
  relay_->drop();
  ASSERT_TRUE(relay_->wait_count("CONNECTED", 2));
  ASSERT_TRUE(eventually([&] { return *call(core, "get_session_tools", "{}") == "[]"; }));
  relay_->send_text(enable_shell);
  ASSERT_TRUE(relay_->wait_count("RECV", 2));
  ASSERT_EQ(handle_.notices().size(), 2U);
  const std::uint64_t second = handle_.notices()[1].generation;
  EXPECT_GT(second, first);

  // The first connection's notification is stale: its "Turn off" must not reach this one.
  core.end_session_tool("shell_exec", first);
  EXPECT_EQ(*call(core, "get_session_tools", "{}"), R"(["shell_exec"])");
  core.end_session_tool("shell_exec", second);
  ASSERT_TRUE(eventually([&] { return *call(core, "get_session_tools", "{}") == "[]"; }));
  EXPECT_EQ(handle_.events_named("tool-disabled").size(), 1U);

  relay_->send_text(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"enable_tool","arguments":{"tool":"shell_exec"}}})");
  ASSERT_TRUE(relay_->wait_count("RECV", 3));
  EXPECT_EQ(answer_text(relay_->received_texts().back()),
            "Error: 'shell_exec' is disabled. The user has turned it off in settings.");
  EXPECT_EQ(handle_.notices().size(), 2U);
}

// The user's "Turn off" outlasts the connection: a frame of invalid UTF-8 from the relay forces
// a reconnect, and the new connection still refuses enable_tool for the tool, until the user
// turns it on again from the page.
TEST_F(CoreRelayTest, TurnOffLastsAcrossAReconnectUntilTheUserAllowsTheToolAgain) {
  ASSERT_TRUE(config::save_config(test_config("stored-token")).ok());
  app::Core core(handle_, {});
  core.start();
  ASSERT_TRUE(relay_->wait_count("CONNECTED", 1));
  const auto enable = [&](int id) {
    relay_->send_text(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
        R"(,"method":"tools/call","params":{"name":"enable_tool","arguments":{"tool":"shell_exec"}}})");
    EXPECT_TRUE(relay_->wait_count("RECV", static_cast<std::size_t>(id)));
    return answer_text(relay_->received_texts().back());
  };
  EXPECT_EQ(enable(1), "'shell_exec' has been enabled for this session.");
  EXPECT_EQ(*call(core, "get_turned_off_tools", "{}"), "[]");
  EXPECT_EQ(*call(core, "end_session_tool", R"({"tool":"shell_exec"})"), "null");
  EXPECT_EQ(*call(core, "get_turned_off_tools", "{}"), R"(["shell_exec"])");
  EXPECT_EQ(handle_.events_named("tool-turned-off").size(), 1U);

  relay_->send_text("\xFF");
  ASSERT_TRUE(relay_->wait_count("CONNECTED", 2));
  const std::string refused =
      "Error: 'shell_exec' is disabled. The user has turned it off in settings.";
  EXPECT_EQ(enable(2), refused);
  relay_->send_text(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"shell_exec","arguments":{"command":"true"}}})");
  ASSERT_TRUE(relay_->wait_count("RECV", 3));
  EXPECT_EQ(answer_text(relay_->received_texts().back()), refused);
  EXPECT_EQ(*call(core, "get_turned_off_tools", "{}"), R"(["shell_exec"])");

  EXPECT_EQ(*call(core, "allow_session_tool", R"({"tool":"shell_exec"})"), "null");
  EXPECT_EQ(handle_.events_named("tool-allowed").back().payload, Json({{"tool", "shell_exec"}}));
  EXPECT_EQ(*call(core, "get_turned_off_tools", "{}"), "[]");
  EXPECT_EQ(enable(4), "'shell_exec' has been enabled for this session.");
}

TEST_F(CoreRelayTest, EndSessionToolFromThePage) {
  ASSERT_TRUE(config::save_config(test_config("stored-token")).ok());
  app::Core core(handle_, {});
  // Before any connection there is no session: nothing to end, nothing enabled.
  EXPECT_EQ(*call(core, "end_session_tool", R"({"tool":"write_file"})"), "null");
  EXPECT_EQ(*call(core, "get_session_tools", "{}"), "[]");
  core.start();
  ASSERT_TRUE(relay_->wait_count("CONNECTED", 1));
  ASSERT_TRUE(eventually([&] { return statuses(handle_).size() >= 2; }));
  relay_->send_text(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"enable_tool","arguments":{"tool":"write_file"}}})");
  ASSERT_TRUE(relay_->wait_count("RECV", 1));
  EXPECT_EQ(*call(core, "end_session_tool", R"({"tool":"write_file"})"), "null");
  EXPECT_EQ(*call(core, "get_session_tools", "{}"), "[]");
  EXPECT_EQ(handle_.events_named("tool-disabled").back().payload, Json({{"tool", "write_file"}}));

  const std::pair<const char*, const char*> refused[] = {
      {"{}", "missing argument 'tool'"},
      {R"({"tool":1})", "argument 'tool' must be a string"},
      {R"({"tool":"mouse_move"})",
       "argument 'tool' must be 'write_file', 'shell_exec' or 'desktop_control'"},
  };
  for (const auto& [args, error] : refused) {
    auto answer = call(core, "end_session_tool", args);
    ASSERT_FALSE(answer.ok()) << args;
    EXPECT_EQ(answer.error(), error);
  }
}

TEST_F(CoreRelayTest, TheAccountLinkOfARelayThatGivesNoCodesIsTheTokenLinkAsBefore) {
  // The fixture relay offers nothing in its upgrade answer, as a relay of the plain protocol.
  ASSERT_TRUE(browser_.ok());
  ASSERT_TRUE(config::save_config(test_config("stored+token")).ok());
  app::Core core(handle_, {});
  auto offline = call(core, "open_account_page", "{}");
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error(),
            "Corvane is not connected to the relay; the account page opens once it is");
  core.start();
  ASSERT_TRUE(relay_->wait_count("CONNECTED /ws?token=stored%2Btoken", 1));
  ASSERT_TRUE(eventually([&] {
    const auto seen = statuses(handle_);
    return !seen.empty() && seen.back() == "connected";
  }));
  auto opened = call(core, "open_account_page", "{}");
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(eventually([&] { return browser_.opened().size() == 1; }));
  EXPECT_EQ(browser_.opened()[0],
            "https://" + std::string(config::relay_host()) + "/account?token=stored+token");
}

}  // namespace
}  // namespace corvane::testing
