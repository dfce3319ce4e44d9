#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"
#include "connection/catalogue.h"

namespace corvane::connection {
namespace {

using config::AppConfig;
using config::ToolAuthMode;

// Entries as the AI client reads them, written out by hand.
const std::string kScreenshot =
    R"js({"description":"Capture a screenshot of the screen","inputSchema":{"properties":{"screen":{"description":"Screen index (0 = primary)","type":"integer"}},"type":"object"},"name":"screenshot"})js";
const std::string kScreenInfo =
    R"js({"description":"Get information about connected displays","inputSchema":{"properties":{},"type":"object"},"name":"get_screen_info"})js";
const std::string kReadFile =
    R"js({"description":"Read the contents of a file on the user's computer","inputSchema":{"properties":{"path":{"description":"Absolute or home-relative path (~ supported)","type":"string"}},"required":["path"],"type":"object"},"name":"read_file"})js";
const std::string kEnableDescription =
    "Enable a sensitive tool for this session. IMPORTANT: You MUST ask the user for explicit "
    "confirmation before calling this. Say exactly what the tool does and what risks it carries. "
    "Only call enable_tool after the user has confirmed they want to proceed.";
const std::string kEnableTool =
    R"js({"description":")js" + kEnableDescription +
    R"js(","inputSchema":{"properties":{"tool":{"description":"The tool to enable","enum":["write_file","shell_exec","desktop_control"],"type":"string"}},"required":["tool"],"type":"object"},"name":"enable_tool"})js";
const std::string kDisableTool =
    R"js({"description":"Disable a previously enabled sensitive tool for this session","inputSchema":{"properties":{"tool":{"enum":["write_file","shell_exec","desktop_control"],"type":"string"}},"required":["tool"],"type":"object"},"name":"disable_tool"})js";

std::string write_file_entry(const std::string& description) {
  return R"js({"description":")js" + description +
         R"js(","inputSchema":{"properties":{"content":{"description":"File content to write","type":"string"},"path":{"description":"File path (~ supported)","type":"string"}},"required":["path","content"],"type":"object"},"name":"write_file"})js";
}
std::string shell_exec_entry(const std::string& description) {
  return R"js({"description":")js" + description +
         R"js(","inputSchema":{"properties":{"command":{"type":"string"},"timeout_secs":{"default":30,"type":"integer"}},"required":["command"],"type":"object"},"name":"shell_exec"})js";
}
std::string mouse_move_entry(const std::string& description) {
  return R"js({"description":")js" + description +
         R"js(","inputSchema":{"properties":{"x":{"type":"integer"},"y":{"type":"integer"}},"required":["x","y"],"type":"object"},"name":"mouse_move"})js";
}
const std::string kMouseClick =
    R"js({"description":"Click the mouse. Requires enable_tool first.","inputSchema":{"properties":{"button":{"default":"left","enum":["left","right","middle"],"type":"string"},"double":{"default":false,"type":"boolean"}},"type":"object"},"name":"mouse_click"})js";
const std::string kKeyboardType =
    R"js({"description":"Type text using the keyboard. Requires enable_tool first.","inputSchema":{"properties":{"text":{"type":"string"}},"required":["text"],"type":"object"},"name":"keyboard_type"})js";

std::string array_of(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    out += entries[i];
  }
  return out + "]";
}

AppConfig modes(ToolAuthMode write, ToolAuthMode shell, ToolAuthMode desktop) {
  AppConfig config;
  config.tool_auth_modes = {
      {"write_file", write}, {"shell_exec", shell}, {"desktop_control", desktop}};
  return config;
}

TEST(ToolList, DefaultConfigurationListsAllTenAskingForEnable) {
  const std::string expected = array_of({
      kScreenshot,
      kScreenInfo,
      kReadFile,
      kEnableTool,
      kDisableTool,
      write_file_entry(
          "Write content to a file on the user's computer. Requires enable_tool first."),
      shell_exec_entry("Run a shell command on the user's computer. Requires enable_tool first."),
      mouse_move_entry("Move the mouse to (x, y). Requires enable_tool first."),
      kMouseClick,
      kKeyboardType,
  });
  EXPECT_EQ(dump_compact(tool_list(AppConfig{})), expected);
  EXPECT_EQ(tool_list_text(AppConfig{}), expected);
  EXPECT_EQ(utf8_length(kEnableDescription), 252U);
}

TEST(ToolList, AllDisabledLeavesTheFiveAlwaysPresent) {
  const AppConfig config =
      modes(ToolAuthMode::Disabled, ToolAuthMode::Disabled, ToolAuthMode::Disabled);
  EXPECT_EQ(dump_compact(tool_list(config)),
            array_of({kScreenshot, kScreenInfo, kReadFile, kEnableTool, kDisableTool}));
}

TEST(ToolList, PreAuthorisedModesDropTheSuffixExceptForClickAndType) {
  const AppConfig config =
      modes(ToolAuthMode::Disabled, ToolAuthMode::PreAuthorized, ToolAuthMode::PreAuthorized);
  EXPECT_EQ(dump_compact(tool_list(config)),
            array_of({kScreenshot, kScreenInfo, kReadFile, kEnableTool, kDisableTool,
                      shell_exec_entry("Run a shell command on the user's computer."),
                      mouse_move_entry("Move the mouse to (x, y)."), kMouseClick, kKeyboardType}));
  const Json write_only =
      tool_list(modes(ToolAuthMode::PreAuthorized, ToolAuthMode::Disabled, ToolAuthMode::Disabled));
  ASSERT_EQ(write_only.size(), 6U);
  EXPECT_EQ(dump_compact(write_only[5]),
            write_file_entry("Write content to a file on the user's computer."));
}

TEST(ToolList, OnlyDesktopControlGovernsTheDesktopTools) {
  AppConfig config;
  config.tool_auth_modes = {{"mouse_move", ToolAuthMode::Disabled},
                            {"mouse_click", ToolAuthMode::PreAuthorized},
                            {"keyboard_type", ToolAuthMode::Disabled}};
  EXPECT_EQ(dump_compact(tool_list(config)), dump_compact(tool_list(AppConfig{})));
}

TEST(ToolList, CachedTextEqualsTheTreeForEveryCombination) {
  const ToolAuthMode all[] = {ToolAuthMode::Disabled, ToolAuthMode::RequireEnable,
                              ToolAuthMode::PreAuthorized};
  for (const auto w : all) {
    for (const auto s : all) {
      for (const auto d : all) {
        const AppConfig config = modes(w, s, d);
        const Json list = tool_list(config);
        EXPECT_EQ(tool_list_text(config), dump_compact(list));
        const std::size_t expected_size = 5 + (w != ToolAuthMode::Disabled ? 1 : 0) +
                                          (s != ToolAuthMode::Disabled ? 1 : 0) +
                                          (d != ToolAuthMode::Disabled ? 3 : 0);
        EXPECT_EQ(list.size(), expected_size);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::connection
