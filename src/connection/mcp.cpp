#include "connection/mcp.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "common/utf8.h"
#include "connection/app_handle.h"
#include "connection/dispatcher.h"
#include "connection/events.h"
#include "tools/args.h"
#include "tools/catalogue.h"

namespace corvane::connection {
namespace {

using tools::arg_member;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::string string_or(const Json& args, std::string_view key, std::string_view fallback) {
  const Json& value = arg_member(args, key);
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Cut to at most max_bytes, never inside a character, with "…" when anything was dropped.
std::string cut(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::string out(utf8_prefix(text, max_bytes));
  out += kEllipsis;
  return out;
}

// A coordinate for the summary: a missing or non-numeric one counts as 0.
std::int32_t coordinate(const Json& args, std::string_view key) {
  return tools::int32_argument(arg_member(args, key)).value_or(0);
}

void emit_quietly(AppHandle& handle, std::string_view name, const Json& payload) {
  try {
    handle.emit_event(name, payload);
  } catch (const std::exception&) {
    // Delivery to the page is best effort; the response must still go out.
  }
}

Json initialize_result() {
  Json result = Json::object();
  result["capabilities"] = {{"tools", Json::object()}};
  result["protocolVersion"] = "2024-11-05";
  result["serverInfo"] = {{"name", "Corvane"}, {"version", "0.1.0"}};
  return result;
}

// {"content":[{"text":T,"type":"text"}],"isError":B} written straight into the response, so a
// large tool text is escaped once and copied nowhere else.
std::string tool_call_response(const Json& id, const tools::ToolOutcome& outcome) {
  static constexpr std::string_view kOpen = R"({"content":[{"text":)";
  static constexpr std::string_view kOkClose = R"(,"type":"text"}],"isError":false}})";
  static constexpr std::string_view kErrClose = R"(,"type":"text"}],"isError":true}})";
  std::string out = ok_response_head(id);
  // Room for the text, some escapes and the closing members: one allocation in the usual case.
  out.reserve(out.size() + outcome.text.size() + outcome.text.size() / 8 + 96);
  out += kOpen;
  if (outcome.ok) {
    append_quoted_json(out, outcome.text);
    out += kOkClose;
  } else {
    append_quoted_json(out, "Error: " + outcome.text);
    out += kErrClose;
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::string> handle_request(RpcRequest request, AppHandle& handle,
                                                   const config::AppConfig& config,
                                                   SessionState& session,
                                                   const tools::ToolContext& context) {
  if (request.method == "initialize") {
    static const Json result = initialize_result();
    co_return ok_response(std::move(request.id), result);
  }
  if (request.method == "tools/list") {
    const std::string_view catalogue = tools::tool_list_text(config);
    std::string result;
    result.reserve(catalogue.size() + 10);
    result += R"({"tools":)";
    result += catalogue;
    result += "}";
    co_return ok_response_raw(request.id, result);
  }
  if (request.method == "tools/call") {
    Json params = request.params ? std::move(*request.params) : Json(nullptr);
    std::string name;
    Json args = nullptr;
    if (params.is_object()) {
      if (const auto it = params.find("name"); it != params.end() && it->is_string()) {
        name = it->get<std::string>();
      }
      if (const auto it = params.find("arguments"); it != params.end()) args = std::move(*it);
    }
    const std::string summary = summarize_args(name, args);
    const tools::ToolOutcome outcome =
        co_await dispatch_tool(handle, config, session, name, std::move(args), context);
    const auto now = context.now ? context.now() : std::chrono::system_clock::now();
    emit_quietly(handle, "tool-called",
                 tool_called_payload(name, summary, outcome.ok, outcome.text, now));
    co_return tool_call_response(request.id, outcome);
  }
  co_return err_response(std::move(request.id), -32601, "Method not found: " + request.method);
}

std::string summarize_args(std::string_view tool, const Json& args) {
  if (tool == "read_file") return "read " + string_or(args, "path", "?");
  if (tool == "write_file") return "wrote " + string_or(args, "path", "?");
  if (tool == "shell_exec") return "$ " + cut(string_or(args, "command", "?"), 50);
  if (tool == "screenshot") return "captured screen";
  if (tool == "get_screen_info") return "queried screen info";
  if (tool == "mouse_move") {
    return "moved to (" + std::to_string(coordinate(args, "x")) + ", " +
           std::to_string(coordinate(args, "y")) + ")";
  }
  if (tool == "mouse_click") return string_or(args, "button", "left") + " click";
  if (tool == "keyboard_type") return "typed \"" + cut(string_or(args, "text", ""), 30) + "\"";
  if (tool == "enable_tool") return "enabled " + string_or(args, "tool", "?");
  if (tool == "disable_tool") return "disabled " + string_or(args, "tool", "?");
  return {};
}

}  // namespace corvane::connection
