#include "relay/mcp/revisions.h"

#include <gtest/gtest.h>

#include <tuple>

#include "common/json.h"

namespace corvane::relay {
namespace {

// The agent's tools/list result, as the device writes it (members in key order).
constexpr std::string_view kDeviceTools =
    R"({"tools":[{"description":"Capture a screenshot of the screen","inputSchema":{"properties":{},"type":"object"},"name":"screenshot"},)"
    R"({"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"get_screen_info"},)"
    R"({"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"read_file"},)"
    R"({"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"write_file"},)"
    R"({"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"shell_exec"},)"
    R"({"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"mouse_click"},)"
    R"({"description":"a newer agent's","inputSchema":{"type":"object"},"name":"clipboard"}]})";

Json initialize_for(std::string_view asked) {
  return parse_json_strict(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" +
                           std::string(asked) + "}")
      .value();
}

TEST(McpRevisions, InitializeSettlesOnTheAskedRevisionOrTheNewest) {
  struct Case {
    const char* params;
    const char* revision;
  } cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25"},  // stateless: no initialize
      {R"({"protocolVersion":"2024-10-07"})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {R"({})", "2025-11-25"},
      {R"(null)", "2025-11-25"},
  };
  for (const auto& c : cases) {
    Revision r = negotiate_revision(initialize_for(c.params));
    EXPECT_EQ(revision_name(r), c.revision) << c.params;
    auto result = parse_json_strict(initialize_result_text(r)).value();
    EXPECT_EQ(result["protocolVersion"], c.revision) << c.params;
    Json capabilities{{"tools", Json::object()}};
    // 2025-11-25 runs tool calls as tasks.
    if (r == Revision::r2025_11_25) {
      capabilities["tasks"] = Json{{"list", Json::object()},
                                   {"cancel", Json::object()},
                                   {"requests", {{"tools", {{"call", Json::object()}}}}}};
    }
    EXPECT_EQ(result["capabilities"], capabilities) << c.params;
    EXPECT_EQ(result["serverInfo"]["name"], "Corvane");
  }
  EXPECT_EQ(initialize_result_text(Revision::r2024_11_05),
            R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
            R"("serverInfo":{"name":"Corvane","version":"0.1.0"}})");
}

// A relay whose tasks could not be found by the next request (a cluster node) offers none.
TEST(McpRevisions, ARelayThatOffersNoTasksListsNone) {
  auto result = parse_json_strict(initialize_result_text(Revision::r2025_11_25, false)).value();
  EXPECT_EQ(result["capabilities"], (Json{{"tools", Json::object()}}));
  auto tools = parse_json_strict(*translate_tools_list(kDeviceTools, Revision::r2025_11_25, false))
                   .value()["tools"];
  for (const Json& tool : tools) EXPECT_FALSE(tool.contains("execution")) << tool["name"];
}

TEST(McpRevisions, RevisionNamesReadBackExactly) {
  for (Revision r : kSessionRevisions) EXPECT_EQ(parse_revision(revision_name(r)), r);
  EXPECT_EQ(parse_revision("2026-07-28"), kStatelessRevision);
  for (const char* other : {"", "2025-06-18 ", "2025-6-18", "2026-07-28x", "latest"})
    EXPECT_EQ(parse_revision(other), std::nullopt) << other;
}

TEST(McpRevisions, ToolsListGainsTitlesAnnotationsAndSchemasByRevision) {
  EXPECT_EQ(translate_tools_list(kDeviceTools, Revision::r2024_11_05), std::nullopt)
      << "the oldest revision gets the device's bytes";
  struct Case {
    Revision revision;
    const char* tool;
    const char* title;                // top-level "title"; "" when absent
    std::optional<bool> read_only;    // nullopt: no annotations at all
    std::optional<bool> destructive;  // nullopt: absent
    bool output_schema;
    bool task = false;  // "execution": {"taskSupport": "optional"}
  } cases[] = {
      {Revision::r2025_03_26, "screenshot", "", true, std::nullopt, false},
      {Revision::r2025_03_26, "shell_exec", "", false, true, false},
      {Revision::r2025_03_26, "mouse_click", "", false, std::nullopt, false},
      {Revision::r2025_03_26, "clipboard", "", std::nullopt, std::nullopt, false},
      {Revision::r2025_06_18, "screenshot", "Screenshot", true, std::nullopt, false},
      {Revision::r2025_06_18, "get_screen_info", "Screen information", true, std::nullopt, true},
      {Revision::r2025_06_18, "read_file", "Read file", true, std::nullopt, false},
      {Revision::r2025_06_18, "write_file", "Write file", false, true, false},
      {Revision::r2025_06_18, "shell_exec", "Run shell command", false, true, true},
      {Revision::r2025_11_25, "shell_exec", "Run shell command", false, true, true, true},
      {Revision::r2025_11_25, "mouse_click", "Click mouse", false, std::nullopt, false},
      {Revision::r2025_11_25, "clipboard", "", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::string label = std::string(revision_name(c.revision)) + " " + c.tool;
    auto text = translate_tools_list(kDeviceTools, c.revision);
    ASSERT_TRUE(text) << label;
    auto tools = parse_json_strict(*text).value()["tools"];
    ASSERT_EQ(tools.size(), 7u);
    const Json* tool = nullptr;
    for (const Json& t : tools) {
      if (t["name"] == c.tool) tool = &t;
    }
    ASSERT_NE(tool, nullptr) << label;
    EXPECT_EQ(tool->value("title", std::string()), c.title) << label;
    EXPECT_EQ(tool->contains("outputSchema"), c.output_schema) << label;
    EXPECT_TRUE(tool->contains("inputSchema")) << label;
    const Json execution = c.task ? Json{{"taskSupport", "optional"}} : Json();
    EXPECT_EQ(tool->value("execution", Json()), execution) << label;
    if (!c.read_only) {
      EXPECT_FALSE(tool->contains("annotations")) << label;
      auto device = parse_json_strict(kDeviceTools).value()["tools"][6];
      EXPECT_EQ(*tool, device) << "an unknown tool passes unchanged";
      continue;
    }
    const Json& a = (*tool)["annotations"];
    EXPECT_EQ(a["readOnlyHint"], *c.read_only) << label;
    EXPECT_EQ(a["openWorldHint"], false) << label;
    EXPECT_TRUE(a["title"].is_string()) << label;
    if (c.destructive) {
      EXPECT_EQ(a["destructiveHint"], *c.destructive) << label;
    } else {
      EXPECT_FALSE(a.contains("destructiveHint")) << label;
    }
  }
  for (const char* odd : {"{", "[]", R"({"tools":{}})"})
    EXPECT_EQ(translate_tools_list(odd, Revision::r2025_11_25), std::nullopt) << odd;
}

TEST(McpRevisions, StructuredResultsAreParsedFromTheDevicesText) {
  const std::string shell_text = R"({"exit_code":3,"stderr":"e\n","stdout":"hello\n"})";
  const std::string screens =
      "[\n  {\n    \"height\": 1080,\n    \"id\": 66,\n    \"index\": 0,\n"
      "    \"is_primary\": true,\n    \"scale_factor\": 1.0,\n"
      "    \"width\": 1920,\n    \"x\": 0,\n    \"y\": 0\n  }\n]";
  auto result_of = [](const std::string& text, bool error = false) {
    return dump_compact(Json{{"content", Json::array({Json{{"text", text}, {"type", "text"}}})},
                             {"isError", error}});
  };
  struct Case {
    const char* tool;
    std::string result;
    Revision revision;
    std::optional<Json> structured;  // nullopt: the device's text is kept as it is
  } cases[] = {
      {"shell_exec", result_of(shell_text), Revision::r2025_06_18,
       Json{{"exit_code", 3}, {"stderr", "e\n"}, {"stdout", "hello\n"}}},
      {"shell_exec", result_of(shell_text), Revision::r2025_11_25,
       parse_json_strict(shell_text).value()},
      {"shell_exec", result_of(shell_text), Revision::r2025_03_26, std::nullopt},
      {"shell_exec", result_of(shell_text), Revision::r2024_11_05, std::nullopt},
      {"shell_exec", result_of("Command timed out after 30s", true), Revision::r2025_11_25,
       std::nullopt},
      {"shell_exec", result_of(R"({"exit_code":"3"})"), Revision::r2025_11_25, std::nullopt},
      {"get_screen_info", result_of(screens), Revision::r2025_06_18,
       Json{{"displays", parse_json_strict(screens).value()}}},
      {"get_screen_info", result_of("[]"), Revision::r2025_06_18,
       Json{{"displays", Json::array()}}},
      {"get_screen_info", result_of("{}"), Revision::r2025_06_18, std::nullopt},
      {"read_file", result_of(shell_text), Revision::r2025_11_25, std::nullopt},
      {"shell_exec", "{", Revision::r2025_11_25, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label =
        std::string(c.tool) + " at " + std::string(revision_name(c.revision)) + ": " + c.result;
    auto out = translate_call_result(c.tool, c.result, c.revision);
    if (!c.structured) {
      EXPECT_EQ(out, std::nullopt) << label;
      continue;
    }
    ASSERT_TRUE(out) << label;
    Json v = parse_json_strict(*out).value();
    EXPECT_EQ(v["structuredContent"], *c.structured) << label;
    Json device = parse_json_strict(c.result).value();
    EXPECT_EQ(v["content"], device["content"]) << "the text stays: " << label;
    EXPECT_EQ(v["isError"], false);
  }
}

// The stateless revision: every result says it is complete and who answered; lists say how
// long they stay fresh, for this user only.
TEST(McpRevisions, StatelessResultsAreCompleteAndCarryTheServersIdentity) {
  const Json server_info{{"name", "Corvane"}, {"version", "0.1.0"}};
  auto discover = parse_json_strict(discover_result_text()).value();
  EXPECT_EQ(discover["supportedVersions"],
            Json::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  EXPECT_EQ(discover["capabilities"], Json({{"tools", Json::object()}}));
  EXPECT_EQ(discover["cacheScope"], "private");
  EXPECT_TRUE(discover["ttlMs"].is_number_unsigned());
  EXPECT_EQ(discover["resultType"], "complete");
  EXPECT_EQ(discover["_meta"]["io.modelcontextprotocol/serverInfo"], server_info);

  auto list =
      parse_json_strict(translate_tools_list(kDeviceTools, kStatelessRevision).value()).value();
  EXPECT_EQ(list["resultType"], "complete");
  EXPECT_EQ(list["cacheScope"], "private");
  EXPECT_TRUE(list["ttlMs"].is_number_unsigned());
  EXPECT_EQ(list["_meta"]["io.modelcontextprotocol/serverInfo"], server_info);
  EXPECT_EQ(list["tools"][4]["title"], "Run shell command");
  EXPECT_TRUE(list["tools"][4].contains("outputSchema"));

  const std::string shell =
      R"({"content":[{"text":"{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"\"}","type":"text"}],"isError":false})";
  const std::string file = R"({"content":[{"text":"x","type":"text"}],"isError":false})";
  const std::string refused = R"({"content":[{"text":"Error: no","type":"text"}],"isError":true})";
  for (const auto& [tool, result, structured] :
       {std::tuple{"shell_exec", shell, true}, std::tuple{"read_file", file, false},
        std::tuple{"shell_exec", refused, false}}) {
    auto out =
        parse_json_strict(translate_call_result(tool, result, kStatelessRevision).value()).value();
    EXPECT_EQ(out["resultType"], "complete") << tool;
    EXPECT_EQ(out["_meta"]["io.modelcontextprotocol/serverInfo"], server_info) << tool;
    EXPECT_EQ(out.contains("structuredContent"), structured) << tool << result;
    EXPECT_EQ(out["content"], parse_json_strict(result).value()["content"]);
  }
  auto ping = parse_json_strict(stateless_result_text("{}").value()).value();
  EXPECT_EQ(ping, Json({{"resultType", "complete"},
                        {"_meta", {{"io.modelcontextprotocol/serverInfo", server_info}}}}));
}

TEST(McpRevisions, TheStatelessMetaIsReadAndKeptFromTheDevice) {
  auto request =
      parse_json_strict(
          R"({"method":"tools/call","params":{"name":"x","arguments":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"c"}}}})")
          .value();
  EXPECT_EQ(meta_protocol_version(request), "2026-07-28");
  strip_stateless_meta(request);
  EXPECT_EQ(
      request,
      parse_json_strict(R"({"method":"tools/call","params":{"name":"x","arguments":{}}})").value());
  for (const char* other :
       {R"({"method":"ping"})", R"({"params":{"_meta":{}}})",
        R"({"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":1}}})"})
    EXPECT_EQ(meta_protocol_version(parse_json_strict(other).value()), std::nullopt) << other;
}

TEST(McpRevisions, CalledToolIsTheNameOfAToolsCall) {
  struct Case {
    const char* request;
    const char* tool;
  } cases[] = {
      {R"({"method":"tools/call","params":{"name":"shell_exec"}})", "shell_exec"},
      {R"({"method":"tools/call","params":{"name":7}})", ""},
      {R"({"method":"tools/call","params":[]})", ""},
      {R"({"method":"tools/call"})", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(called_tool(parse_json_strict(c.request).value()), c.tool) << c.request;
}

}  // namespace
}  // namespace corvane::relay
