#include "relay/mcp/revisions.h"

#include "common/mcp_initialize.h"

namespace corvane::relay {
namespace {

constexpr std::array<std::string_view, 5> kNames = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                    "2025-11-25", "2026-07-28"};
constexpr std::array<Revision, 5> kAllRevisions = {Revision::r2024_11_05, Revision::r2025_03_26,
                                                   Revision::r2025_06_18, Revision::r2025_11_25,
                                                   Revision::r2026_07_28};
// How long a stateless client may keep the relay's lists: the tools a computer offers change
// only when its owner changes a mode.
constexpr std::int64_t kListTtlMs = std::int64_t{60} * 1000;
constexpr std::int64_t kDiscoverTtlMs = std::int64_t{60} * 60 * 1000;

Json server_info() {
  auto init = parse_json_strict(kInitializeResultJson);
  return init ? (*init)["serverInfo"] : Json::object();
}

// "resultType" and the server's identity, added to a result object.
void complete_stateless(Json& result) {
  result["resultType"] = "complete";
  result["_meta"][std::string(kServerInfoMeta)] = server_info();
}

bool at_least(Revision revision, Revision from) {
  return static_cast<int>(revision) >= static_cast<int>(from);
}

// What the relay tells a client about a tool of the agent. Hints follow the tool's worst case:
// a client asks its user before anything that is not read-only. Every tool acts on this one
// computer, never on an open world of outside entities.
struct KnownTool {
  std::string_view name;
  std::string_view title;
  bool read_only;
  std::optional<bool> destructive;  // nullopt: left to the default (destructive)
  std::optional<bool> idempotent;
};

constexpr std::array<KnownTool, 10> kKnownTools = {{
    {"screenshot", "Screenshot", true, std::nullopt, std::nullopt},
    {"get_screen_info", "Screen information", true, std::nullopt, std::nullopt},
    {"read_file", "Read file", true, std::nullopt, std::nullopt},
    {"enable_tool", "Enable a sensitive tool", false, std::nullopt, true},
    {"disable_tool", "Disable a sensitive tool", false, false, true},
    {"write_file", "Write file", false, true, true},
    {"shell_exec", "Run shell command", false, true, std::nullopt},
    {"mouse_move", "Move mouse", false, std::nullopt, std::nullopt},
    {"mouse_click", "Click mouse", false, std::nullopt, std::nullopt},
    {"keyboard_type", "Type text", false, std::nullopt, std::nullopt},
}};

const KnownTool* known_tool(std::string_view name) {
  for (const KnownTool& tool : kKnownTools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

Json integer_schema() { return Json{{"type", "integer"}}; }
Json string_schema() { return Json{{"type", "string"}}; }

// The object a shell_exec result's text is: exit status and both streams.
Json shell_output_schema() {
  return Json{
      {"type", "object"},
      {"properties",
       {{"exit_code", integer_schema()}, {"stderr", string_schema()}, {"stdout", string_schema()}}},
      {"required", Json::array({"exit_code", "stderr", "stdout"})}};
}

// get_screen_info's text is an array of displays; structured content must be an object.
Json screen_output_schema() {
  Json display{{"type", "object"},
               {"properties",
                {{"height", integer_schema()},
                 {"id", integer_schema()},
                 {"index", integer_schema()},
                 {"is_primary", Json{{"type", "boolean"}}},
                 {"scale_factor", Json{{"type", Json::array({"number", "null"})}}},
                 {"width", integer_schema()},
                 {"x", integer_schema()},
                 {"y", integer_schema()}}},
               {"required", Json::array({"height", "id", "index", "is_primary", "scale_factor",
                                         "width", "x", "y"})}};
  return Json{{"type", "object"},
              {"properties", {{"displays", Json{{"type", "array"}, {"items", display}}}}},
              {"required", Json::array({"displays"})}};
}

std::optional<Json> output_schema(std::string_view tool) {
  if (tool == "shell_exec") return shell_output_schema();
  if (tool == "get_screen_info") return screen_output_schema();
  return std::nullopt;
}

bool structured_results(Revision revision) { return at_least(revision, Revision::r2025_06_18); }

// The structured form of a tool's success text; nullopt when the text is not of the form the
// schema describes (the result then stays as the device sent it).
std::optional<Json> structured_content(std::string_view tool, std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  if (tool == "shell_exec") {
    const Json& v = *parsed;
    if (!v.is_object()) return std::nullopt;
    auto code = v.find("exit_code");
    auto err = v.find("stderr");
    auto out = v.find("stdout");
    if (code == v.end() || !code->is_number_integer() || err == v.end() || !err->is_string() ||
        out == v.end() || !out->is_string()) {
      return std::nullopt;
    }
    return std::move(*parsed);
  }
  if (tool == "get_screen_info") {
    if (!parsed->is_array()) return std::nullopt;
    return Json{{"displays", std::move(*parsed)}};
  }
  return std::nullopt;
}

// The structured content of a successful result whose one item is the tool's text.
std::optional<Json> structured_of(const Json& result, std::string_view tool) {
  auto is_error = result.find("isError");
  if (is_error != result.end() && *is_error != false) return std::nullopt;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array() || content->size() != 1) return std::nullopt;
  const Json& item = (*content)[0];
  auto text = item.find("text");
  if (!item.is_object() || item.value("type", Json()) != "text" || text == item.end() ||
      !text->is_string()) {
    return std::nullopt;
  }
  return structured_content(tool, text->get_ref<const std::string&>());
}

}  // namespace

bool runs_tasks(Revision revision) { return revision == Revision::r2025_11_25; }

bool runs_as_task(std::string_view tool) { return tool == "shell_exec"; }

std::string_view revision_name(Revision revision) {
  return kNames[static_cast<std::size_t>(revision)];
}

std::optional<Revision> parse_revision(std::string_view text) {
  for (Revision r : kAllRevisions) {
    if (revision_name(r) == text) return r;
  }
  return std::nullopt;
}

Revision negotiate_revision(const Json& initialize_request) {
  if (!initialize_request.is_object()) return kNewestSessionRevision;
  auto params = initialize_request.find("params");
  if (params == initialize_request.end() || !params->is_object()) return kNewestSessionRevision;
  auto asked = params->find("protocolVersion");
  if (asked == params->end() || !asked->is_string()) return kNewestSessionRevision;
  auto revision = parse_revision(asked->get_ref<const std::string&>());
  // The stateless revision has no initialize: its client hears the newest revision that has.
  if (!revision || *revision == kStatelessRevision) return kNewestSessionRevision;
  return *revision;
}

std::string initialize_result_text(Revision revision, bool offers_tasks) {
  if (revision == Revision::r2024_11_05) return std::string(kInitializeResultJson);
  auto result = parse_json_strict(kInitializeResultJson);
  if (!result) return std::string(kInitializeResultJson);
  (*result)["protocolVersion"] = std::string(revision_name(revision));
  if (offers_tasks && runs_tasks(revision)) {
    (*result)["capabilities"]["tasks"] =
        Json{{"list", Json::object()},
             {"cancel", Json::object()},
             {"requests", Json{{"tools", Json{{"call", Json::object()}}}}}};
  }
  return dump_compact(*result);
}

std::optional<std::string> translate_tools_list(std::string_view result_text, Revision revision,
                                                bool offers_tasks) {
  if (!at_least(revision, Revision::r2025_03_26)) return std::nullopt;
  auto result = parse_json_strict(result_text);
  if (!result || !result->is_object()) return std::nullopt;
  auto tools = result->find("tools");
  if (tools == result->end() || !tools->is_array()) return std::nullopt;
  // The top-level title and output schemas came with 2025-06-18; before it a title is an
  // annotation.
  bool top_title = at_least(revision, Revision::r2025_06_18);
  for (Json& tool : *tools) {
    if (!tool.is_object()) continue;
    auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) continue;
    const KnownTool* known = known_tool(name->get_ref<const std::string&>());
    if (known == nullptr) continue;
    Json annotations{{"title", std::string(known->title)},
                     {"readOnlyHint", known->read_only},
                     {"openWorldHint", false}};
    if (known->destructive) annotations["destructiveHint"] = *known->destructive;
    if (known->idempotent) annotations["idempotentHint"] = *known->idempotent;
    tool["annotations"] = std::move(annotations);
    if (top_title) tool["title"] = std::string(known->title);
    if (structured_results(revision)) {
      if (auto schema = output_schema(known->name)) tool["outputSchema"] = std::move(*schema);
    }
    if (offers_tasks && runs_tasks(revision) && runs_as_task(known->name))
      tool["execution"] = Json{{"taskSupport", "optional"}};
  }
  if (revision == kStatelessRevision) {
    complete_stateless(*result);
    (*result)["ttlMs"] = kListTtlMs;
    (*result)["cacheScope"] = "private";
  }
  return dump_compact(*result);
}

namespace {

std::string param_text(const Json& request, const char* key) {
  if (!request.is_object()) return {};
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return {};
  auto value = params->find(key);
  if (value == params->end() || !value->is_string()) return {};
  return value->get<std::string>();
}

}  // namespace

std::string called_tool(const Json& request) { return param_text(request, "name"); }

std::optional<std::string> named_target(std::string_view method, const Json& request) {
  if (method == "tools/call" || method == "prompts/get") return param_text(request, "name");
  if (method == "resources/read") return param_text(request, "uri");
  return std::nullopt;
}

bool result_gains_structure(std::string_view tool, Revision revision) {
  return structured_results(revision) && output_schema(tool).has_value();
}

std::optional<std::string> translate_call_result(std::string_view tool,
                                                 std::string_view result_text, Revision revision) {
  bool stateless = revision == kStatelessRevision;
  if (!stateless && (!structured_results(revision) || !output_schema(tool))) return std::nullopt;
  auto result = parse_json_strict(result_text);
  if (!result || !result->is_object()) return std::nullopt;
  if (auto structured = output_schema(tool) ? structured_of(*result, tool) : std::nullopt)
    (*result)["structuredContent"] = std::move(*structured);
  else if (!stateless)
    return std::nullopt;
  if (stateless) complete_stateless(*result);
  return dump_compact(*result);
}

std::string discover_result_text() {
  Json versions = Json::array();
  for (Revision r : kAllRevisions) versions.push_back(std::string(revision_name(r)));
  Json result{{"supportedVersions", std::move(versions)},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"ttlMs", kDiscoverTtlMs},
              {"cacheScope", "private"}};
  complete_stateless(result);
  return dump_compact(result);
}

std::optional<std::string> stateless_result_text(std::string_view result_text) {
  auto result = parse_json_strict(result_text);
  if (!result || !result->is_object()) return std::nullopt;
  complete_stateless(*result);
  return dump_compact(*result);
}

std::optional<std::string> meta_protocol_version(const Json& request) {
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return std::nullopt;
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return std::nullopt;
  auto version = meta->find(kProtocolVersionMeta);
  if (version == meta->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

void strip_stateless_meta(Json& request) {
  auto params = request.find("params");
  if (params != request.end() && params->is_object()) params->erase("_meta");
}

}  // namespace corvane::relay
