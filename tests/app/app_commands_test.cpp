#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <optional>

#include "app/commands.h"
#include "app/core.h"
#include "config/config_store.h"
#include "connection/tls_transport.h"
#include "support/loop_test_support.h"
#include "support/temp_home.h"
#include "support/test_certs.h"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;

struct ArgCase {
  const char* name;
  const char* command;
  const char* args;
  std::string error;
};

void PrintTo(const ArgCase& c, std::ostream* out) { *out << c.name; }

class ArgumentErrorTest : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentErrorTest, RefusedWithATextNamingTheArgument) {
  const ArgCase& c = GetParam();
  const Json args = Json::parse(c.args);
  const std::string command = c.command;
  std::string error;
  if (command == "set_tool_auth_mode") {
    auto decoded = app::decode_set_tool_auth_mode(args);
    ASSERT_FALSE(decoded.ok());
    error = decoded.error();
  } else if (command == "set_tool_enabled") {
    auto decoded = app::decode_set_tool_enabled(args);
    ASSERT_FALSE(decoded.ok());
    error = decoded.error();
  } else {
    auto decoded = app::decode_open_url(args);
    ASSERT_FALSE(decoded.ok());
    error = decoded.error();
  }
  EXPECT_EQ(error, c.error);
}

const std::string kModeError =
    "argument 'mode' must be 'disabled', 'require_enable' or 'pre_authorized'";

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentErrorTest,
    ::testing::Values(
        ArgCase{"ModeMissingTool", "set_tool_auth_mode", R"({"mode":"disabled"})",
                "missing argument 'tool'"},
        ArgCase{"ModeToolNotString", "set_tool_auth_mode", R"({"tool":1,"mode":"disabled"})",
                "argument 'tool' must be a string"},
        ArgCase{"ModeMissingMode", "set_tool_auth_mode", R"({"tool":"shell_exec"})",
                "missing argument 'mode'"},
        ArgCase{"ModeCapitalised", "set_tool_auth_mode",
                R"({"tool":"shell_exec","mode":"Disabled"})", kModeError},
        ArgCase{"ModeUnknown", "set_tool_auth_mode", R"({"tool":"shell_exec","mode":"always"})",
                kModeError},
        ArgCase{"ModeNotString", "set_tool_auth_mode", R"({"tool":"shell_exec","mode":2})",
                "argument 'mode' must be a string"},
        ArgCase{"ToolCheckedFirst", "set_tool_auth_mode", R"({"mode":"always"})",
                "missing argument 'tool'"},
        ArgCase{"ArgsNotObject", "set_tool_auth_mode", R"([])", "missing argument 'tool'"},
        ArgCase{"EnabledMissing", "set_tool_enabled", R"({"tool":"shell_exec"})",
                "missing argument 'enabled'"},
        ArgCase{"EnabledNotBool", "set_tool_enabled", R"({"tool":"shell_exec","enabled":"true"})",
                "argument 'enabled' must be a boolean"},
        ArgCase{"EnabledMissingTool", "set_tool_enabled", R"({"enabled":true})",
                "missing argument 'tool'"},
        ArgCase{"UrlMissing", "open_url", R"({})", "missing argument 'url'"},
        ArgCase{"UrlNotString", "open_url", R"({"url":null})", "argument 'url' must be a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeArguments, EnabledMapsToPreAuthorizedOrDisabled) {
  auto on = app::decode_set_tool_enabled(Json::parse(R"({"tool":"t","enabled":true})"));
  auto off = app::decode_set_tool_enabled(Json::parse(R"({"tool":"t","enabled":false})"));
  ASSERT_TRUE(on.ok() && off.ok());
  EXPECT_EQ(on->mode, config::ToolAuthMode::PreAuthorized);
  EXPECT_EQ(off->mode, config::ToolAuthMode::Disabled);
  auto mode =
      app::decode_set_tool_auth_mode(Json::parse(R"({"tool":"t","mode":"require_enable"})"));
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->tool, "t");
  EXPECT_EQ(mode->mode, config::ToolAuthMode::RequireEnable);
}

TEST(ModeCommands, BeforeRegistrationNothingIsStoredOrWritten) {
  TempHome home;
  app::AppState state;
  EXPECT_TRUE(app::set_tool_auth_mode(state, {"shell_exec", config::ToolAuthMode::Disabled}).ok());
  EXPECT_EQ(app::get_config(state), "null");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".corvane"));
}

TEST(ModeCommands, StoresAnyToolNameAndSaves) {
  TempHome home;
  app::AppState state;
  state.config = test_config();
  ASSERT_TRUE(app::set_tool_auth_mode(state, {"read_file", config::ToolAuthMode::Disabled}).ok());
  ASSERT_TRUE(
      app::set_tool_auth_mode(state, {"shell_exec", config::ToolAuthMode::PreAuthorized}).ok());
  ASSERT_TRUE(app::set_tool_auth_mode(state, {"shell_exec", config::ToolAuthMode::Disabled}).ok());
  auto loaded = config::load_config();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->tool_auth_modes, (std::map<std::string, config::ToolAuthMode>{
                                            {"read_file", config::ToolAuthMode::Disabled},
                                            {"shell_exec", config::ToolAuthMode::Disabled}}));
  EXPECT_EQ(app::get_config(state), config::to_json_compact(**loaded));
}

// A full disk during the save. A choice that narrows access applies at once all the same (the
// user asked for less, and the page says it will not survive a restart); one that widens it
// waits for a save, so the running program keeps what the file holds. Either way the page
// learns why the save failed, and the file is unchanged.
TEST(ModeCommands, AFailedSaveAppliesANarrowingChoiceOnly) {
  using config::ToolAuthMode;
  struct Case {
    const char* name;
    std::optional<ToolAuthMode> stored;  // in the file and in memory before; none: the default
    ToolAuthMode chosen;
    bool applies;
  };
  const Case cases[] = {
      {"Always on to Off", ToolAuthMode::PreAuthorized, ToolAuthMode::Disabled, true},
      {"Always on to Ask me", ToolAuthMode::PreAuthorized, ToolAuthMode::RequireEnable, true},
      {"Ask me (default) to Off", std::nullopt, ToolAuthMode::Disabled, true},
      {"Off to Ask me", ToolAuthMode::Disabled, ToolAuthMode::RequireEnable, false},
      {"Ask me (default) to Always on", std::nullopt, ToolAuthMode::PreAuthorized, false},
      {"Off to Always on", ToolAuthMode::Disabled, ToolAuthMode::PreAuthorized, false},
      {"Off to Off", ToolAuthMode::Disabled, ToolAuthMode::Disabled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    app::AppState state;
    state.config = test_config();
    if (c.stored) state.config->tool_auth_modes["write_file"] = *c.stored;
    ASSERT_TRUE(config::save_config(*state.config).ok());
    const ToolAuthMode before = state.config->auth_mode("write_file");
    const std::string file_before = config::to_json_compact(*state.config);

    config::set_write_function_for_testing([](int, const void*, std::size_t) -> long {
      errno = ENOSPC;
      return -1;
    });
    const auto saved = app::set_tool_auth_mode(state, {"write_file", c.chosen});
    config::set_write_function_for_testing(nullptr);

    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().rfind("The choice could not be saved: failed to write ", 0), 0U)
        << saved.error();
    EXPECT_NE(saved.error().find("No space left on device (os error 28)"), std::string::npos);
    EXPECT_EQ(state.config_copy()->auth_mode("write_file"), c.applies ? c.chosen : before);
    auto loaded = config::load_config();
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ(config::to_json_compact(**loaded), file_before);
  }
}

// Another program (a command the AI ran, say) rewrote the modes in the file: the running
// program keeps its own, and the window can tell that the file's apply after a restart.
TEST(ModeCommands, AFileChangedByAnotherProgramIsNoticed) {
  TempHome home;
  app::AppState state;
  state.config = test_config();
  EXPECT_FALSE(app::file_changed_elsewhere(state));  // never read or written yet
  ASSERT_TRUE(app::set_tool_auth_mode(state, {"shell_exec", config::ToolAuthMode::Disabled}).ok());
  EXPECT_FALSE(app::file_changed_elsewhere(state));

  auto widened = *state.config_copy();
  widened.tool_auth_modes["shell_exec"] = config::ToolAuthMode::PreAuthorized;
  ASSERT_TRUE(config::save_config(widened).ok());
  EXPECT_TRUE(app::file_changed_elsewhere(state));
  EXPECT_EQ(state.config_copy()->auth_mode("shell_exec"), config::ToolAuthMode::Disabled);

  // The next save writes the program's choices over it.
  ASSERT_TRUE(app::set_tool_auth_mode(state, {"write_file", config::ToolAuthMode::Disabled}).ok());
  EXPECT_FALSE(app::file_changed_elsewhere(state));
  EXPECT_EQ(config::load_config()->value().auth_mode("shell_exec"), config::ToolAuthMode::Disabled);

  // Removed or broken counts too: the next start would not find these settings.
  std::filesystem::remove(config::config_path());
  EXPECT_TRUE(app::file_changed_elsewhere(state));
}

// Core, with no configuration file: nothing touches the network.
class CoreTest : public ::testing::Test {
 protected:
  Result<std::string> call(std::string_view command, const char* args) {
    std::promise<Result<std::string>> promise;
    auto future = promise.get_future();
    core_->call(command, Json::parse(args),
                [&promise](Result<std::string> r) { promise.set_value(std::move(r)); });
    return future.get();
  }

  TempHome home_;
  RecordingAppHandle handle_;
  std::unique_ptr<app::Core> core_ = std::make_unique<app::Core>(handle_, app::CoreOptions{});
};

TEST_F(CoreTest, CommandsBeforeRegistration) {
  core_->start();
  auto config = call("get_config", "{}");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(*config, "null");
  auto set = call("set_tool_auth_mode", R"({"tool":"shell_exec","mode":"disabled"})");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(*set, "null");
  auto enabled = call("set_tool_enabled", R"({"tool":"shell_exec","enabled":true})");
  ASSERT_TRUE(enabled.ok()) << enabled.error();
  EXPECT_EQ(*enabled, "null");
  EXPECT_EQ(*call("get_config", "{}"), "null");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".corvane"));
  EXPECT_TRUE(handle_.events().empty());  // unregistered: no status is reported
}

TEST_F(CoreTest, RefusalsNameTheArgumentOrTheCommand) {
  auto bad_mode = call("set_tool_auth_mode", R"({"tool":"shell_exec","mode":"always"})");
  ASSERT_FALSE(bad_mode.ok());
  EXPECT_EQ(bad_mode.error(), kModeError);
  auto bad_url = call("open_url", R"({"link":"https://example.org"})");
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error(), "missing argument 'url'");
  auto unknown = call("delete_everything", "{}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown command: delete_everything");
}

TEST(CoreModeCommand, AFailedSaveReachesThePageAsItsError) {
  TempHome home;
  ASSERT_TRUE(config::save_config(test_config()).ok());
  RecordingAppHandle handle;
  auto core = std::make_unique<app::Core>(handle, app::CoreOptions{});
  config::set_write_function_for_testing([](int, const void*, std::size_t) -> long {
    errno = ENOSPC;
    return -1;
  });
  std::promise<Result<std::string>> promise;
  auto future = promise.get_future();
  core->call("set_tool_auth_mode", Json::parse(R"({"tool":"shell_exec","mode":"disabled"})"),
             [&promise](Result<std::string> r) { promise.set_value(std::move(r)); });
  const auto reply = future.get();
  config::set_write_function_for_testing(nullptr);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().rfind("The choice could not be saved: ", 0), 0U) << reply.error();
  // "Off" narrows what applies: the page reads it back as the mode that applies now.
  std::promise<Result<std::string>> shown;
  auto shown_future = shown.get_future();
  core->call("get_config", Json::object(),
             [&shown](Result<std::string> r) { shown.set_value(std::move(r)); });
  const auto config_text = shown_future.get();
  ASSERT_TRUE(config_text.ok());
  auto expected = test_config();
  expected.tool_auth_modes["shell_exec"] = config::ToolAuthMode::Disabled;
  EXPECT_EQ(config_text.value(), config::to_json_compact(expected));
}

TEST(CoreLoad, InvalidConfigurationFileCountsAsNotRegistered) {
  TempHome home;
  write_file_bytes(home.path() / ".corvane" / "app-config.json", R"({"device_id":"x"})");
  RecordingAppHandle handle;
  app::Core core(handle, {});
  std::promise<Result<std::string>> promise;
  core.call("get_config", Json::object(), [&](Result<std::string> r) { promise.set_value(r); });
  auto result = promise.get_future().get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "null");
  EXPECT_EQ(read_file_bytes(home.path() / ".corvane" / "app-config.json"), R"({"device_id":"x"})");
}

class StartConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_cert_dir();
    ASSERT_TRUE(relay_.ok());
    env_.executor = runtime_.executor();
    env_.deps.transport = connection::make_tls_transport();
    env_.deps.sleeper = std::make_shared<FakeSleeper>();
    env_.deps.handler = echo_handler();
    env_.deps.relay_host = relay_.host();
    env_.deps.log = log_.sink();
  }
  void TearDown() override {
    const std::lock_guard lock(state_.stop_mutex);
    state_.stop_tx.reset();
  }
  void set_config(const config::AppConfig& config) {
    const std::lock_guard lock(state_.config_mutex);
    state_.config = config;
  }

  FixtureRelay relay_;
  RecordingAppHandle handle_;
  LogRecorder log_;
  app::AppState state_;
  app::ConnectionEnv env_;
  app::Runtime runtime_;
};

TEST_F(StartConnectionTest, ReplacingARunningTaskLeavesExactlyOne) {
  set_config(test_config("first-token"));
  app::start_connection(handle_, state_, env_);
  ASSERT_TRUE(relay_.wait_count("CONNECTED /ws?token=first-token", 1));
  set_config(test_config("second-token"));
  app::start_connection(handle_, state_, env_);
  ASSERT_TRUE(relay_.wait_count("CONNECTED /ws?token=second-token", 1));
  // The old task ends (the fixture may have replaced its session before its Close arrived).
  ASSERT_TRUE(eventually([&] { return *env_.running == 1; }));
  EXPECT_EQ(relay_.count("CONNECTED /ws?token=first-token"), 1U);
  EXPECT_EQ(relay_.count("CONNECTED"), 2U);
}

TEST_F(StartConnectionTest, WithoutConfigurationNoTaskStartsButTheSenderIsStored) {
  app::start_connection(handle_, state_, env_);
  {
    const std::lock_guard lock(state_.stop_mutex);
    EXPECT_TRUE(state_.stop_tx.has_value());
  }
  EXPECT_EQ(*env_.running, 0);
  EXPECT_TRUE(handle_.events().empty());
}

TEST_F(StartConnectionTest, StartupTaskConnectsAfterItsDelay) {
  env_.startup_delay = std::chrono::milliseconds(200);
  set_config(test_config("startup-token"));
  const auto spawned = std::chrono::steady_clock::now();
  app::spawn_startup_connection(handle_, state_, env_);
  ASSERT_TRUE(relay_.wait_count("CONNECTED /ws?token=startup-token", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, std::chrono::milliseconds(200));
  const std::lock_guard lock(state_.stop_mutex);
  EXPECT_TRUE(state_.stop_tx.has_value());
}

TEST_F(StartConnectionTest, RegistrationDuringTheStartupWaitKeepsTheNewTask) {
  env_.startup_delay = std::chrono::milliseconds(100);
  set_config(test_config("old-token"));
  app::spawn_startup_connection(handle_, state_, env_);
  // A registration inside the start-up window.
  set_config(test_config("new-token"));
  app::start_connection(handle_, state_, env_);
  ASSERT_TRUE(relay_.wait_count("CONNECTED /ws?token=new-token", 1));
  std::uint64_t generation = 0;
  {
    const std::lock_guard lock(state_.stop_mutex);
    generation = state_.start_generation;
  }
  // The start-up wait runs out; the start-up task must stand down: it claims nothing (a claim
  // would count a new generation before the task is counted as finished) and connects nowhere.
  ASSERT_TRUE(eventually([&] { return *env_.startups_finished == 1; }));
  {
    const std::lock_guard lock(state_.stop_mutex);
    EXPECT_EQ(state_.start_generation, generation);
  }
  EXPECT_EQ(relay_.count("CONNECTED /ws?token=old-token"), 0U);
  EXPECT_EQ(relay_.count("CLOSE_RECEIVED"), 0U);
  EXPECT_EQ(*env_.running, 1);
}

}  // namespace
}  // namespace corvane::testing
