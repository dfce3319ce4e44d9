#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "connection/catalogue.h"
#include "connection/dispatcher.h"
#include "connection/mcp.h"
#include "connection/tool_registry.h"
#include "support/async.h"
#include "support/recording_app_handle.h"

namespace corvane::connection {
namespace {

using config::AppConfig;
using config::ToolAuthMode;
using tools::ToolOutcome;

// The tools as the AI client and the user know them, written out by hand: catalogue order, the
// gate's authorisation name, whether enable_tool takes the name, and the activity summary of a
// call without arguments.
struct Expected {
  const char* name;
  const char* auth_name;
  bool enable_tool_accepts;
  const char* summary;
};
const Expected kExpected[] = {
    {"screenshot", "", false, "captured screen"},
    {"get_screen_info", "", false, "queried screen info"},
    {"read_file", "", false, "read ?"},
    {"enable_tool", "", false, "enabled ?"},
    {"disable_tool", "", false, "disabled ?"},
    {"write_file", "write_file", true, "wrote ?"},
    {"shell_exec", "shell_exec", true, "$ ?"},
    {"mouse_move", "desktop_control", true, "moved to (0, 0)"},
    {"mouse_click", "desktop_control", true, "left click"},
    {"keyboard_type", "desktop_control", true, "typed \"\""},
};

TEST(ToolRegistry, OneRowPerToolInCatalogueOrder) {
  const auto rows = tool_rows();
  ASSERT_EQ(rows.size(), std::size(kExpected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Expected& e = kExpected[i];
    EXPECT_EQ(rows[i].name, e.name);
    EXPECT_EQ(rows[i].auth_name, e.auth_name) << e.name;
    EXPECT_EQ(rows[i].enable_tool_accepts, e.enable_tool_accepts) << e.name;
    EXPECT_EQ(summarize_args(e.name, nullptr), e.summary);
    EXPECT_EQ(find_tool(e.name), &rows[i]);
  }
  EXPECT_EQ(find_tool("Read_File"), nullptr);
  EXPECT_EQ(find_tool(""), nullptr);
  EXPECT_EQ(summarize_args("desktop_control", nullptr), "");
}

TEST(ToolRegistry, EnableToolAcceptsExactlyTheSevenNames) {
  const std::set<std::string> seven = {"write_file",    "shell_exec",  "desktop_control",
                                       "mouse_move",    "mouse_click", "keyboard_type",
                                       "keyboard_press"};
  std::set<std::string> accepted;
  for (const ToolRow& row : tool_rows()) {
    if (enable_tool_accepts(row.name)) accepted.emplace(row.name);
  }
  for (const std::string_view name : kEnableableNonTools) {
    EXPECT_EQ(find_tool(name), nullptr) << name;
    if (enable_tool_accepts(name)) accepted.emplace(name);
  }
  EXPECT_EQ(accepted, seven);
  for (const char* name : {"read_file", "enable_tool", "Keyboard_Press", "", "keyboard_press "}) {
    EXPECT_FALSE(enable_tool_accepts(name)) << name;
  }
}

AppConfig all_modes(ToolAuthMode mode) {
  AppConfig config;
  config.tool_auth_modes = {{"write_file", mode}, {"shell_exec", mode}, {"desktop_control", mode}};
  return config;
}

std::vector<std::string> listed_names(const AppConfig& config) {
  std::vector<std::string> names;
  for (const Json& entry : tool_list(config)) names.push_back(entry["name"].get<std::string>());
  return names;
}

// Every row follows the gate and the listing rule of its authorisation name.
TEST(ToolRegistry, EachRowIsGatedAndListedByItsAuthorisationName) {
  testing::AsyncRunner runner;
  testing::RecordingAppHandle handle;
  for (const ToolAuthMode mode :
       {ToolAuthMode::Disabled, ToolAuthMode::RequireEnable, ToolAuthMode::PreAuthorized}) {
    const AppConfig config = all_modes(mode);
    const std::vector<std::string> listed = listed_names(config);
    for (const ToolRow& row : tool_rows()) {
      const bool gated = !row.auth_name.empty();
      const bool listed_expected = !gated || mode != ToolAuthMode::Disabled;
      EXPECT_EQ(std::count(listed.begin(), listed.end(), row.name), listed_expected ? 1 : 0)
          << row.name << " " << to_text(mode);
      if (!gated) continue;
      SessionState session;
      const ToolOutcome outcome =
          runner.run(dispatch_tool(handle, config, session, row.name, nullptr, runner.context()));
      const ToolOutcome refusal = ToolOutcome::failure(
          "'" + std::string(row.auth_name) +
          (mode == ToolAuthMode::Disabled
               ? "' is disabled. The user has turned it off in settings."
               : "' is not enabled for this session. Ask the AI to call enable_tool first."));
      if (mode == ToolAuthMode::PreAuthorized) {
        EXPECT_NE(outcome, refusal) << row.name;
      } else {
        EXPECT_EQ(outcome, refusal) << row.name << " " << to_text(mode);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::connection
