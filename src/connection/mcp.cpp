#include "connection/mcp.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "common/mcp_initialize.h"
#include "connection/app_handle.h"
#include "connection/approval.h"
#include "connection/catalogue.h"
#include "connection/dispatcher.h"
#include "connection/events.h"
#include "connection/tool_registry.h"

namespace corvane::connection {
namespace {

void emit_quietly(AppHandle& handle, std::string_view name, const Json& payload) {
  try {
    handle.emit_event(name, payload);
  } catch (const std::exception&) {
    // Delivery to the page is best effort; the response must still go out.
  }
}

// {"content":[{"text":T,"type":"text"}],"isError":B} around the tool's text, which is escaped
// once, on its way out, and copied nowhere else.
Reply tool_call_reply(const Json& id, tools::ToolOutcome outcome) {
  static constexpr std::string_view kOpen = R"({"content":[{"text":)";
  static constexpr std::string_view kOkClose = R"(,"type":"text"}],"isError":false}})";
  static constexpr std::string_view kErrClose = R"(,"type":"text"}],"isError":true}})";
  std::string head = ok_response_head(id);
  head += kOpen;
  const bool ok = outcome.ok;
  return Reply::tool_text(std::move(head), std::move(outcome), ok ? kOkClose : kErrClose);
}

}  // namespace

boost::asio::awaitable<Reply> handle_request_reply(RpcRequest request, AppHandle& handle,
                                                   const config::AppConfig& config,
                                                   SessionState& session,
                                                   const tools::ToolContext& context) {
  if (request.method == "initialize") co_return ok_response_raw(request.id, kInitializeResultJson);
  if (request.method == "tools/list") {
    const std::string_view catalogue = tool_list_text(config);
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
    tools::ToolOutcome outcome =
        co_await dispatch_tool(handle, config, session, name, std::move(args), context);
    const auto now = context.now ? context.now() : std::chrono::system_clock::now();
    emit_quietly(handle, "tool-called",
                 tool_called_payload(name, summary, outcome.ok, outcome.text, now));
    co_return tool_call_reply(request.id, std::move(outcome));
  }
  if (request.method == kApproveClientMethod)
    co_return co_await approve_client(std::move(request), handle);
  co_return err_response(std::move(request.id), -32601, "Method not found: " + request.method);
}

boost::asio::awaitable<std::string> handle_request(RpcRequest request, AppHandle& handle,
                                                   const config::AppConfig& config,
                                                   SessionState& session,
                                                   const tools::ToolContext& context) {
  Reply reply = co_await handle_request_reply(std::move(request), handle, config, session, context);
  co_return std::move(reply).str();
}

std::string summarize_args(std::string_view tool, const Json& args) {
  const ToolRow* row = find_tool(tool);
  return row != nullptr ? row->summary(args) : std::string();
}

}  // namespace corvane::connection
