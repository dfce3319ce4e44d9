#include <gtest/gtest.h>

#include "connection/dispatcher.h"
#include "support/async.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"

namespace corvane::connection {
namespace {

using config::AppConfig;
using config::ToolAuthMode;
using tools::ToolOutcome;

struct Dispatch : ::testing::Test {
  testing::TempHome home;
  testing::AsyncRunner runner;
  testing::RecordingAppHandle handle;
  SessionState session;
  AppConfig config;

  ToolOutcome call(std::string_view name, Json args) {
    return runner.run(
        dispatch_tool(handle, config, session, name, std::move(args), runner.context()));
  }
};

TEST_F(Dispatch, UnknownNamesAreMatchedExactly) {
  for (const char* name :
       {"", "Read_File", "read_file ", " read_file", "desktop_control", "ping"}) {
    EXPECT_EQ(call(name, {{"path", "~/x"}}),
              ToolOutcome::failure("Unknown tool: " + std::string(name)));
  }
}

TEST_F(Dispatch, GateRefusesBeforeArgumentsAreRead) {
  struct Case {
    const char* tool;
    const char* auth_name;
  };
  const Case cases[] = {{"write_file", "write_file"},
                        {"shell_exec", "shell_exec"},
                        {"mouse_move", "desktop_control"},
                        {"mouse_click", "desktop_control"},
                        {"keyboard_type", "desktop_control"}};
  for (const ToolAuthMode mode : {ToolAuthMode::RequireEnable, ToolAuthMode::Disabled}) {
    config.tool_auth_modes = {
        {"write_file", mode}, {"shell_exec", mode}, {"desktop_control", mode}};
    // "Off" gives its reason; "Ask me" sends the AI to enable_tool.
    const std::string reason = mode == ToolAuthMode::Disabled
                                   ? "' is disabled. The user has turned it off in settings."
                                   : "' is not enabled for this session. Ask the AI to call "
                                     "enable_tool first.";
    for (const auto& c : cases) {
      EXPECT_EQ(call(c.tool, nullptr),
                ToolOutcome::failure("'" + std::string(c.auth_name) + reason))
          << c.tool << " " << to_text(mode);
    }
  }
}

TEST_F(Dispatch, ArgumentErrors) {
  config.tool_auth_modes = {{"write_file", ToolAuthMode::PreAuthorized}};
  struct Case {
    const char* tool;
    Json args;
    const char* text;
  };
  const Case cases[] = {
      {"read_file", nullptr, "missing 'path'"},
      {"read_file", {{"path", 5}}, "missing 'path'"},
      {"read_file", "~/x", "missing 'path'"},
      {"write_file", {{"content", "x"}}, "missing 'path'"},
      {"write_file", {{"path", "~/x"}, {"content", true}}, "missing 'content'"},
      {"enable_tool", Json::object(), "missing 'tool'"},
      {"disable_tool", {{"tool", nullptr}}, "missing 'tool'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, c.args), ToolOutcome::failure(c.text)) << c.tool << dump_compact(c.args);
  }
}

TEST_F(Dispatch, ConsentFromEnableToolOpensTheGate) {
  const Json args = {{"path", "~/out.txt"}, {"content", "abc"}};
  EXPECT_FALSE(call("write_file", args).ok);
  EXPECT_EQ(call("enable_tool", {{"tool", "write_file"}}),
            ToolOutcome::success("'write_file' has been enabled for this session."));
  EXPECT_EQ(call("write_file", args),
            ToolOutcome::success("Written 3 bytes to " + home.path().string() + "/out.txt"));
  EXPECT_EQ(call("read_file", {{"path", "~/out.txt"}}), ToolOutcome::success("abc"));
  EXPECT_EQ(call("disable_tool", {{"tool", "write_file"}}),
            ToolOutcome::success("'write_file' disabled for this session."));
  EXPECT_FALSE(call("write_file", args).ok);
  EXPECT_EQ(handle.calls(),
            std::vector<std::string>{R"(event tool-enabled {"tool":"write_file"})"});
}

TEST_F(Dispatch, DesktopControlConsentOpensAllThreeAndMouseMoveConsentNone) {
  const std::string refusal =
      "'desktop_control' is not enabled for this session. Ask the AI to call enable_tool first.";
  const char* tools[] = {"mouse_move", "mouse_click", "keyboard_type"};
  EXPECT_TRUE(call("enable_tool", {{"tool", "mouse_move"}}).ok);
  for (const char* tool : tools) EXPECT_EQ(call(tool, nullptr).full_text(), refusal) << tool;
  EXPECT_TRUE(call("enable_tool", {{"tool", "desktop_control"}}).ok);
  for (const char* tool : tools) EXPECT_NE(call(tool, nullptr).full_text(), refusal) << tool;
  EXPECT_TRUE(call("disable_tool", {{"tool", "desktop_control"}}).ok);
  for (const char* tool : tools) EXPECT_EQ(call(tool, nullptr).full_text(), refusal) << tool;
}

TEST_F(Dispatch, ScreenAndDesktopToolsWithoutBackendsAnswerAnError) {
  config.tool_auth_modes = {{"desktop_control", ToolAuthMode::PreAuthorized}};
  const ToolOutcome no_screen =
      ToolOutcome::failure("screen capture is not available on this desktop");
  const ToolOutcome no_input =
      ToolOutcome::failure("desktop control is not available on this desktop");
  const Json args = {{"x", 1}, {"y", 2}, {"text", "a"}};
  for (const char* tool : {"screenshot", "get_screen_info"}) {
    EXPECT_EQ(call(tool, args), no_screen) << tool;
  }
  for (const char* tool : {"mouse_move", "mouse_click", "keyboard_type"}) {
    EXPECT_EQ(call(tool, args), no_input) << tool;
  }
}

}  // namespace
}  // namespace corvane::connection
