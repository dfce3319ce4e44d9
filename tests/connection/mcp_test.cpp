#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "connection/catalogue.h"
#include "connection/mcp.h"
#include "support/async.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"

namespace corvane::connection {
namespace {

using namespace std::chrono;
using config::AppConfig;
using config::ToolAuthMode;

const system_clock::time_point kNow{sys_days{2025y / January / 31} + 9h + 15min + 2s + 318402us};
constexpr const char* kTs = "2025-01-31T09:15:02.318402+00:00";

struct Mcp : ::testing::Test {
  testing::TempHome home;
  testing::AsyncRunner runner;
  testing::RecordingAppHandle handle;
  SessionState session;
  AppConfig config;

  Mcp() {
    runner.context().now = [] { return kNow; };
  }

  std::string answer(std::string_view text) {
    auto request = decode_request(text);
    EXPECT_TRUE(request.ok()) << text;
    if (!request) return {};
    return runner.run(
        handle_request(std::move(*request), handle, config, session, runner.context()));
  }

  std::string call(std::string_view tool, const Json& args) {
    Json params = {{"name", tool}, {"arguments", args}};
    return answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" +
                  dump_compact(params) + "}");
  }
};

std::string tool_result(const std::string& text_literal, bool is_error) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":)" + text_literal +
         R"(,"type":"text"}],"isError":)" + (is_error ? "true" : "false") + "}}";
}

TEST_F(Mcp, InitializeIgnoresParams) {
  const std::string result =
      R"("result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"Corvane","version":"0.1.0"}}})";
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
            R"({"jsonrpc":"2.0","id":1,)" + result);
  EXPECT_EQ(
      answer(
          R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{"a":1}}})"),
      R"({"jsonrpc":"2.0","id":"x",)" + result);
  EXPECT_TRUE(handle.calls().empty());
}

TEST_F(Mcp, OtherMethodsAreNotFound) {
  for (const char* method :
       {"ping", "Initialize", "tools/List", "TOOLS/CALL", "notifications/initialized", ""}) {
    EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + R"("})"),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: )" +
                  std::string(method) + R"("}})");
  }
  EXPECT_TRUE(handle.calls().empty());
}

TEST_F(Mcp, ToolsListFollowsTheCurrentModes) {
  config.tool_auth_modes = {{"write_file", ToolAuthMode::Disabled}};
  const std::string list =
      answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})");
  EXPECT_EQ(list, R"({"jsonrpc":"2.0","id":2,"result":{"tools":)" +
                      dump_compact(tool_list(config)) + "}}");
  EXPECT_EQ(list.find(R"("name":"write_file")"), std::string::npos);
  EXPECT_NE(list.find(R"("name":"shell_exec")"), std::string::npos);
}

TEST_F(Mcp, ToolsCallWithoutParamsReachesTheDispatcherWithAnEmptyName) {
  for (const char* params :
       {"", R"(,"params":null)", R"(,"params":[1])", R"(,"params":{"name":5})"}) {
    handle.clear();
    EXPECT_EQ(
        answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call")" + std::string(params) + "}"),
        tool_result(R"("Error: Unknown tool: ")", true))
        << params;
    EXPECT_EQ(
        handle.calls(),
        std::vector<std::string>{
            std::string(
                R"(event tool-called {"error":"Unknown tool: ","ok":false,"summary":"","tool":"","ts":")") +
            kTs + R"("})"})
        << params;
  }
}

TEST_F(Mcp, SuccessfulCallCarriesTheTextAndOneEvent) {
  testing::write_file_bytes(home.path() / "a.txt", "line 1\n\"two\"\t\x01 é\xE2\x80\xA8");
  EXPECT_EQ(call("read_file", {{"path", "~/a.txt"}}), tool_result(R"("line 1\n\"two\"\t\u0001 é)"
                                                                  "\xE2\x80\xA8"
                                                                  R"(")",
                                                                  false));
  EXPECT_EQ(
      handle.calls(),
      std::vector<std::string>{
          std::string(
              R"(event tool-called {"ok":true,"summary":"read ~/a.txt","tool":"read_file","ts":")") +
          kTs + R"("})"});
}

TEST_F(Mcp, RefusedAndConsentedCalls) {
  const Json args = {{"path", "~/w.txt"}, {"content", "hi"}};
  const char* refusal =
      "'write_file' is not enabled for this session. Ask the AI to call enable_tool first.";
  EXPECT_EQ(call("write_file", args), tool_result("\"Error: " + std::string(refusal) + "\"", true));
  EXPECT_EQ(call("enable_tool", {{"tool", "write_file"}}),
            tool_result(R"("'write_file' has been enabled for this session.")", false));
  EXPECT_EQ(call("write_file", args),
            tool_result("\"Written 2 bytes to " + home.path().string() + "/w.txt\"", false));
  const std::string ts = std::string(R"(,"ts":")") + kTs + R"("})";
  EXPECT_EQ(
      handle.calls(),
      (std::vector<std::string>{
          std::string(R"(event tool-called {"error":")") + refusal +
              R"(","ok":false,"summary":"wrote ~/w.txt","tool":"write_file")" + ts,
          R"(event tool-enabled {"tool":"write_file"})",
          R"(event tool-called {"ok":true,"summary":"enabled write_file","tool":"enable_tool")" +
              ts,
          R"(event tool-called {"ok":true,"summary":"wrote ~/w.txt","tool":"write_file")" + ts,
      }));
}

// Over 8 MiB, so the large-buffer paths of the reader and the writer run.
std::string large_text() {
  std::string text;
  const std::string line = "\tline with \"quotes\", a back\\slash, é and \x01 — end\r\n";
  while (text.size() < (9U << 20)) text += line;
  return text;
}

TEST_F(Mcp, ResponseTextEqualsTheLibraryWriter) {
  // The tool-call response is assembled by hand for speed; it must read as ok_response would.
  const std::string contents[] = {"",
                                  "plain",
                                  std::string("a\0b\x1F\"\\/\x7F", 8),
                                  "é — … 😀 \xE2\x80\xA8\xE2\x80\xA9",
                                  std::string(5000, 'x') + "\n",
                                  large_text()};
  for (const auto& content : contents) {
    testing::write_file_bytes(home.path() / "c.txt", content);
    Json result = {{"content", Json::array({{{"text", content}, {"type", "text"}}})},
                   {"isError", false}};
    EXPECT_EQ(call("read_file", {{"path", "~/c.txt"}}), ok_response(1, result));
  }
  Json failure = {{"content", Json::array({{{"text", "Error: missing 'path'"}, {"type", "text"}}})},
                  {"isError", true}};
  EXPECT_EQ(call("read_file", nullptr), ok_response(1, failure));
}

TEST_F(Mcp, IdIsEchoedAsGiven) {
  for (const char* id : {"null", "\"s\"", "{\"b\":[1],\"a\":2}", "-1.5", "18446744073709551615"}) {
    const std::string response =
        answer(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"tools/call"})");
    auto decoded = parse_json_strict(response);
    ASSERT_TRUE(decoded.ok()) << response;
    EXPECT_EQ((*decoded)["id"], parse_json_strict(id).value()) << response;
  }
}

TEST(SummarizeArgs, Table) {
  const std::string s50(50, 's');
  const std::string t30(30, 't');
  struct Case {
    const char* tool;
    Json args;
    std::string summary;
  };
  const Case cases[] = {
      {"read_file", {{"path", "~/a b.txt"}}, "read ~/a b.txt"},
      {"read_file", {{"path", 1}}, "read ?"},
      {"read_file", nullptr, "read ?"},
      {"write_file", {{"path", "/tmp/x"}, {"content", "c"}}, "wrote /tmp/x"},
      {"write_file", Json::array(), "wrote ?"},
      {"shell_exec", {{"command", s50}}, "$ " + s50},
      {"shell_exec", {{"command", s50 + "X"}}, "$ " + s50 + "…"},
      {"shell_exec", {{"command", std::string(49, 's') + "é"}}, "$ " + std::string(49, 's') + "…"},
      {"shell_exec", {{"command", std::string(48, 's') + "é"}}, "$ " + std::string(48, 's') + "é"},
      {"shell_exec", {{"command", ""}}, "$ "},
      {"shell_exec", {{"cmd", "ls"}}, "$ ?"},
      {"screenshot", {{"screen", 1}}, "captured screen"},
      {"get_screen_info", "anything", "queried screen info"},
      {"mouse_move", {{"x", 12.9}, {"y", -3.2}}, "moved to (12, -3)"},
      {"mouse_move", {{"x", "12"}, {"y", 7}}, "moved to (0, 7)"},
      {"mouse_move", nullptr, "moved to (0, 0)"},
      {"mouse_move", {{"x", 1e12}, {"y", -1e12}}, "moved to (2147483647, -2147483648)"},
      {"mouse_move",
       {{"x", std::numeric_limits<std::uint64_t>::max()},
        {"y", std::numeric_limits<std::int64_t>::min()}},
       "moved to (2147483647, -2147483648)"},
      {"mouse_move", {{"x", std::nan("")}, {"y", -0.9}}, "moved to (0, 0)"},
      {"mouse_move", {{"x", true}, {"y", Json::array({1})}}, "moved to (0, 0)"},
      {"mouse_click", {{"button", "right"}}, "right click"},
      {"mouse_click", Json::object(), "left click"},
      {"mouse_click", {{"button", 2}}, "left click"},
      {"keyboard_type", {{"text", t30}}, "typed \"" + t30 + "\""},
      {"keyboard_type", {{"text", t30 + "u"}}, "typed \"" + t30 + "…\""},
      {"keyboard_type",
       {{"text", std::string(29, 't') + "€"}},
       "typed \"" + std::string(29, 't') + "…\""},
      {"keyboard_type", Json::object(), "typed \"\""},
      {"enable_tool", {{"tool", "shell_exec"}}, "enabled shell_exec"},
      {"enable_tool", nullptr, "enabled ?"},
      {"disable_tool", {{"tool", "x"}}, "disabled x"},
      {"disable_tool", {{"tool", false}}, "disabled ?"},
      {"Read_File", {{"path", "x"}}, ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_args(c.tool, c.args), c.summary) << c.tool << " " << dump_compact(c.args);
  }
}

}  // namespace
}  // namespace corvane::connection
