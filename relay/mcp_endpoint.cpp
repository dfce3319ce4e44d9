#include "relay/mcp_endpoint.h"

#include <atomic>
#include <memory>

#include "common/json.h"
#include "relay/mcp_messages.h"
#include "relay/mcp_sessions.h"
#include "relay/router.h"
#include "relay/timing.h"

namespace corvane::relay {
namespace {

HttpResponse rpc_error(unsigned status, const Json& id, const RpcErrorKind& error) {
  return json_response(status, dump_compact(error_reply(id, error)));
}

// Scopes for the client ids of initialize requests, which arrive before any session exists.
std::string next_init_scope() {
  static std::atomic<std::uint64_t> counter{0};
  return "init:" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace

void mcp_post(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  auto classified = classify_client_body(req.body);
  if (auto* refusal = std::get_if<BodyRefusal>(&classified)) {
    respond(rpc_error(400, Json(), *refusal));
    return;
  }
  ClientMessage message = std::move(std::get<ClientMessage>(classified));
  Json id = message.kind == ClientMessageKind::notification ? Json() : message.value["id"];
  std::string method =
      message.value.contains("method") ? message.value["method"].get<std::string>() : "";
  bool initialize = message.kind == ClientMessageKind::request && method == "initialize";
  const std::string& username = req.username;
  TimePoint now = req.received;

  std::string scope;
  std::string session_id = req.mcp_session_id;
  if (!initialize) {
    if (session_id.empty()) {
      respond(rpc_error(400, id, kSessionHeaderMissing));
      return;
    }
    if (!ctx.sessions->touch(session_id, username, now)) {
      respond(rpc_error(404, id, kSessionNotFound));
      return;
    }
    scope = session_id;
  } else {
    scope = next_init_scope();
  }

  if (message.kind != ClientMessageKind::request) {
    ctx.router->forward(username, scope, std::move(message.value));
    HttpResponse res;
    res.status = 202;
    respond(std::move(res));
    return;
  }
  if (method == "ping") {
    HttpResponse res = json_response(200, result_response_text(id, Json::object()));
    res.set("Mcp-Session-Id", session_id);
    respond(std::move(res));
    return;
  }

  bool screenshot = is_screenshot_call(message.value);
  McpSessionStore* sessions = ctx.sessions;
  ctx.router->submit(username, scope, std::move(message.value), now,
                     [respond = std::move(respond), screenshot, initialize, sessions, username, id,
                      session_id](std::string text) {
                       TimePoint answered = device_frame_read_at;
                       std::string new_session;
                       if (screenshot || initialize) {
                         auto response = parse_json_strict(text);
                         if (response && screenshot) {
                           if (auto rewritten = rewrite_screenshot_response(*response))
                             text = dump_compact(*rewritten);
                         }
                         if (response && initialize && response->contains("result")) {
                           auto created = sessions->create(username, Clock::now());
                           if (!created) {
                             respond(rpc_error(500, id, kInternalError));
                             return;
                           }
                           new_session = std::move(*created);
                         }
                       }
                       HttpResponse res = json_response(200, std::move(text));
                       res.device_answered = answered;
                       if (!initialize) {
                         res.set("Mcp-Session-Id", session_id);
                       } else if (!new_session.empty()) {
                         res.set("Mcp-Session-Id", std::move(new_session));
                       }
                       respond(std::move(res));
                     });
  RequestTimings* timings = ctx.timings;
  if (timings != nullptr) timings->add(RequestTimings::kIn, Clock::now() - req.received);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route table fixes the signature
void mcp_delete(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  if (req.mcp_session_id.empty()) {
    respond(text_response(400, "Mcp-Session-Id header is required"));
    return;
  }
  if (!ctx.sessions->remove(req.mcp_session_id, req.username, req.received)) {
    respond(text_response(404, "Session not found"));
    return;
  }
  HttpResponse res;
  res.status = 200;
  respond(std::move(res));
}

}  // namespace corvane::relay
