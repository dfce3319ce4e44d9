#include <gtest/gtest.h>

#include "config/app_config.h"

namespace corvane::config {
namespace {

AppConfig sample() {
  AppConfig c;
  c.device_id = "0b3e0a52-6a44-4c2e-9d0e-6b3f4b0c9a11";
  c.username = "ada";
  c.token = "t0k/+=";
  c.plan = "free";
  return c;
}

TEST(AppConfigFormat, PrettyFileTextByteForByte) {
  AppConfig c = sample();
  EXPECT_EQ(to_json_pretty(c),
            "{\n"
            "  \"device_id\": \"0b3e0a52-6a44-4c2e-9d0e-6b3f4b0c9a11\",\n"
            "  \"username\": \"ada\",\n"
            "  \"token\": \"t0k/+=\",\n"
            "  \"plan\": \"free\",\n"
            "  \"tool_auth_modes\": {},\n"
            "  \"enabled_tools\": []\n"
            "}");
  c.tool_auth_modes = {{"shell_exec", ToolAuthMode::Disabled},
                       {"write_file", ToolAuthMode::PreAuthorized}};
  c.enabled_tools = {"écrire", "x\"y"};
  EXPECT_EQ(to_json_pretty(c),
            "{\n"
            "  \"device_id\": \"0b3e0a52-6a44-4c2e-9d0e-6b3f4b0c9a11\",\n"
            "  \"username\": \"ada\",\n"
            "  \"token\": \"t0k/+=\",\n"
            "  \"plan\": \"free\",\n"
            "  \"tool_auth_modes\": {\n"
            "    \"shell_exec\": \"disabled\",\n"
            "    \"write_file\": \"pre_authorized\"\n"
            "  },\n"
            "  \"enabled_tools\": [\n"
            "    \"écrire\",\n"
            "    \"x\\\"y\"\n"
            "  ]\n"
            "}");
}

TEST(AppConfigFormat, CompactPageTextKeepsDeclarationOrder) {
  AppConfig c = sample();
  c.tool_auth_modes = {{"shell_exec", ToolAuthMode::RequireEnable}};
  EXPECT_EQ(
      to_json_compact(c),
      R"({"device_id":"0b3e0a52-6a44-4c2e-9d0e-6b3f4b0c9a11","username":"ada","token":"t0k/+=",)"
      R"("plan":"free","tool_auth_modes":{"shell_exec":"require_enable"},"enabled_tools":[]})");
}

TEST(AppConfigFormat, RoundTrips) {
  AppConfig c = sample();
  c.tool_auth_modes = {{"desktop_control", ToolAuthMode::RequireEnable}};
  c.enabled_tools = {"shell_exec"};
  auto back = parse_config(to_json_pretty(c));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(AppConfigReading, OnlyRequiredKeysGiveEmptyCollections) {
  auto c = parse_config(
      R"({"device_id":"d","username":"u","token":"t","plan":"p","extra":[1,{"x":null}]})");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(c->tool_auth_modes.empty());
  EXPECT_TRUE(c->enabled_tools.empty());
}

TEST(AppConfigReading, StrictRules) {
  const std::string base = R"("device_id":"d","username":"u","token":"t","plan":"p")";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"missing token", R"({"device_id":"d","username":"u","plan":"p"})"},
      {"plan null", R"({"device_id":"d","username":"u","token":"t","plan":null})"},
      {"username number", R"({"device_id":"d","username":1,"token":"t","plan":"p"})"},
      {"unknown mode", "{" + base + R"(,"tool_auth_modes":{"shell_exec":"always"}})"},
      {"mode wrong case", "{" + base + R"(,"tool_auth_modes":{"shell_exec":"Disabled"}})"},
      {"mode not a string", "{" + base + R"(,"tool_auth_modes":{"shell_exec":1}})"},
      {"modes not an object", "{" + base + R"(,"tool_auth_modes":[]})"},
      {"enabled_tools not an array", "{" + base + R"(,"enabled_tools":"shell_exec"})"},
      {"enabled_tools holds a number", "{" + base + R"(,"enabled_tools":[1]})"},
      {"repeated key", "{" + base + R"(,"token":"again"})"},
      {"repeated mode key", "{" + base + R"(,"tool_auth_modes":{"a":"disabled","a":"disabled"}})"},
      {"trailing text", "{" + base + "} {}"},
      {"not an object", "[]"},
      {"invalid utf-8", "{" + base + ",\"x\":\"\xFF\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_config(c.text).ok()) << c.name;
  }
}

TEST(AuthMode, ResolutionOrder) {
  AppConfig c = sample();
  EXPECT_EQ(c.auth_mode("read_file"), ToolAuthMode::PreAuthorized);
  EXPECT_EQ(c.auth_mode("list_files"), ToolAuthMode::PreAuthorized);
  EXPECT_EQ(c.auth_mode("take_screenshot"), ToolAuthMode::PreAuthorized);
  for (const char* name :
       {"write_file", "shell_exec", "desktop_control", "Read_File", "read_file ", ""}) {
    EXPECT_EQ(c.auth_mode(name), ToolAuthMode::RequireEnable) << name;
  }
  c.enabled_tools = {"shell_exec", "write_file"};
  EXPECT_EQ(c.auth_mode("shell_exec"), ToolAuthMode::PreAuthorized);
  c.tool_auth_modes["write_file"] = ToolAuthMode::Disabled;
  EXPECT_EQ(c.auth_mode("write_file"), ToolAuthMode::Disabled);
  c.tool_auth_modes["read_file"] = ToolAuthMode::Disabled;
  EXPECT_EQ(c.auth_mode("read_file"), ToolAuthMode::Disabled);
}

TEST(ToolAuthModeText, ExactTexts) {
  EXPECT_EQ(to_text(ToolAuthMode::Disabled), "disabled");
  EXPECT_EQ(to_text(ToolAuthMode::RequireEnable), "require_enable");
  EXPECT_EQ(to_text(ToolAuthMode::PreAuthorized), "pre_authorized");
  EXPECT_EQ(parse_tool_auth_mode("pre_authorized"), ToolAuthMode::PreAuthorized);
  EXPECT_FALSE(parse_tool_auth_mode("Pre_Authorized").has_value());
  EXPECT_FALSE(parse_tool_auth_mode("always").has_value());
}

}  // namespace
}  // namespace corvane::config
