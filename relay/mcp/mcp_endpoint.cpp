#include "relay/mcp/mcp_endpoint.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "common/json.h"
#include "common/mcp_initialize.h"
#include "relay/devices/router.h"
#include "relay/devices/timing.h"
#include "relay/mcp/endpoint_guard.h"
#include "relay/mcp/mcp_messages.h"
#include "relay/mcp/revisions.h"
#include "relay/mcp/session_ids.h"
#include "relay/mcp/tasks.h"
#include "relay/ops/counters.h"
#include "relay/storage/device_registry.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

HttpResponse rpc_error(unsigned status, std::string_view id_text, const RpcErrorKind& error) {
  return json_response(status, error_reply_text(id_text, error));
}

void count(RelayCounters* counters, RelayCounters::Count RelayCounters::*which) {
  if (counters != nullptr) (counters->*which).fetch_add(1, std::memory_order_relaxed);
}

RelayCounters::Count RelayCounters::*counter_for(ReplyOutcome outcome) {
  switch (outcome) {
    case ReplyOutcome::answered:
      return &RelayCounters::requests_answered;
    case ReplyOutcome::offline:
      return &RelayCounters::requests_offline;
    case ReplyOutcome::timed_out:
      return &RelayCounters::requests_timed_out;
    case ReplyOutcome::gone:
      return &RelayCounters::requests_gone;
    case ReplyOutcome::malformed:
      return &RelayCounters::requests_malformed;
    case ReplyOutcome::moved:
      return &RelayCounters::requests_offline;
    case ReplyOutcome::busy:
    case ReplyOutcome::too_large:
    case ReplyOutcome::cancelled:
      return &RelayCounters::requests_refused;
  }
  return &RelayCounters::requests_refused;
}

// A stateless request (no session id) gets no session header.
HttpResponse in_session(HttpResponse res, const std::string& session_id) {
  if (!session_id.empty()) res.set("Mcp-Session-Id", session_id);
  return res;
}

WallClock::time_point wall_now(const RouteContext& ctx) {
  return ctx.wall_clock ? ctx.wall_clock() : WallClock::now();
}

// The session an id names at this endpoint: signed for its user, younger than its life and not
// ended by DELETE. nullopt: the client hears 404 and starts a new session.
std::optional<SessionIds::Checked> live_session(const RouteContext& ctx, std::string_view id,
                                                std::string_view username,
                                                WallClock::time_point now) {
  auto checked = ctx.session_ids->check(id, username, now);
  if (!checked || ctx.revocations->revoked(id, now)) return std::nullopt;
  return checked;
}

// The device's answer to a request, as a client of revision reads it. At the oldest revision
// the device's bytes pass unchanged.
void translate_answer(std::string& text, std::string_view id_text, std::string_view result_text,
                      const std::string& method, const std::string& tool, Revision revision,
                      bool offers_tasks) {
  std::optional<std::string> translated;
  if (method == "tools/list") {
    translated = translate_tools_list(result_text, revision, offers_tasks);
  } else if (method == "tools/call") {
    translated = translate_call_result(tool, result_text, revision);
  } else if (revision == kStatelessRevision) {
    translated = stateless_result_text(result_text);
  }
  if (translated) text = result_reply_text(id_text, *translated);
}

// True when a client of revision reads the device's answer to method (and tool) as the device
// wrote it: translate_answer leaves it alone.
bool answer_unchanged(const std::string& method, const std::string& tool, Revision revision) {
  if (revision == Revision::r2024_11_05) return true;
  if (method == "tools/list" || revision == kStatelessRevision) return false;
  return method != "tools/call" || !result_gains_structure(tool, revision);
}

}  // namespace

namespace {

// A request refused because its device is leaving a stopping node of a cluster (moved) goes
// again every kFollowEvery until the device is back at another node, for at most kFollowFor:
// the device was told to reconnect, and the request never reached it, so it cannot run twice.
// Offline answers meanwhile, or for a device that a stopping node said is leaving it (the
// device between two nodes), count as moved too. Bodies above
// kFollowMaxBody are not kept for that, and are answered "device is offline" at once.
constexpr Duration kFollowEvery = std::chrono::milliseconds(100);
constexpr Duration kFollowFor = std::chrono::seconds(10);
constexpr std::size_t kFollowMaxBody = std::size_t{64} * 1024;

void submit_following(const RouteContext& ctx, const std::string& username,
                      const std::string& scope, ClientRequest request, TimePoint now,
                      std::size_t body_size, std::optional<TimePoint> following_until,
                      ReplyFn done) {
  std::optional<ClientRequest> again;
  if (ctx.run_later && body_size <= kFollowMaxBody) again = request;
  ctx.router->submit(
      username, scope, std::move(request), now,
      [ctx = &ctx, username, scope, body_size, again = std::move(again), following_until,
       done = std::move(done)](RouterReply reply) mutable {
        bool moving = reply.outcome == ReplyOutcome::moved ||
                      (reply.outcome == ReplyOutcome::offline &&
                       (following_until || (ctx->moving && ctx->moving(username))));
        TimePoint at = Clock::now();
        TimePoint until = following_until.value_or(at + kFollowFor);
        if (moving && again && at + kFollowEvery < until) {
          ctx->run_later(kFollowEvery, [ctx, username, scope, body_size, until,
                                        request = std::move(*again), done = std::move(done)] {
            submit_following(*ctx, username, scope, request, Clock::now(), body_size, until, done);
          });
          return;
        }
        if (reply.outcome == ReplyOutcome::moved) reply.outcome = ReplyOutcome::offline;
        done(std::move(reply));
      });
}

// A request whose client closed its connection before the answer is called off, as the
// client's own notifications/cancelled would (the router tells a device that stops calls).
void call_off_when_abandoned(const RouteContext& ctx,
                             const std::shared_ptr<Abandonment>& abandonment,
                             const std::string& username, const std::string& scope,
                             const Json& id) {
  if (!abandonment) return;
  abandonment->on_abandon([router = ctx.router, username, scope, id] {
    router->forward(
        username, scope,
        Json{{"jsonrpc", "2.0"},
             {"method", "notifications/cancelled"},
             {"params", {{"requestId", id}, {"reason", "the client closed its request"}}}});
  });
}

// What the answer to a request forwarded to a device needs, kept until the answer comes.
struct ForwardedCall {
  RelayCounters* counters;
  Respond respond;
  bool screenshot;
  std::string id_text;
  std::string session_id;
  std::string method;
  std::string tool;  // tools/call: the tool's name
  Revision revision;
  // The client does not read the device's result as it is (see answer_unchanged).
  bool translated;
  bool offers_tasks;
};

// The device's answer, or the router's own (offline, timed out, ...), as the client's response.
void answer_forwarded(ForwardedCall& call, RouterReply reply) {
  TimePoint answered = reply.device_answered;
  count(call.counters, counter_for(reply.outcome));
  if (reply.rest) {
    HttpResponse res = json_response(200, std::move(reply.text));
    res.device_answered = answered;
    res.rest = std::move(reply.rest);
    call.respond(in_session(std::move(res), call.session_id));
    return;
  }
  // The device's result, read before the screenshot's rewrite replaces the text.
  std::optional<std::string> result;
  if (reply.outcome == ReplyOutcome::answered && reply.result && call.translated) {
    result = std::string(reply.result->of(reply.text));
  }
  if (call.screenshot && reply.outcome == ReplyOutcome::answered &&
      reply.text.size() <= kMaxScreenshotRewrite) {
    if (auto response = parse_json_strict(reply.text)) {
      if (auto rewritten = rewrite_screenshot_response(*response)) {
        reply.text = dump_compact(*rewritten);
        if (result) result = dump_compact((*rewritten)["result"]);
      }
    }
  }
  if (result) {
    translate_answer(reply.text, call.id_text, *result, call.method, call.tool, call.revision,
                     call.offers_tasks);
  }
  HttpResponse res = json_response(200, std::move(reply.text));
  res.device_answered = answered;
  call.respond(in_session(std::move(res), call.session_id));
}

// tools/list while the device is offline, answered with the last list it gave.
void answer_with_tools(ForwardedCall& call, const std::string& tools) {
  count(call.counters, &RelayCounters::requests_by_relay);
  std::string text = result_reply_text(call.id_text, tools);
  translate_answer(text, call.id_text, tools, call.method, call.tool, call.revision,
                   call.offers_tasks);
  call.respond(in_session(json_response(200, std::move(text)), call.session_id));
}

// Sends a client's request to its device and answers it with the device's reply, as a client
// of revision reads it. whole: respond gets the whole answer at once, never one that still
// arrives (a task keeps it).
void submit_to_device(const RouteContext& ctx, ClientRequest request, const std::string& method,
                      const std::string& username, const std::string& session_id,
                      const std::string& scope, Revision revision, TimePoint now,
                      std::size_t body_size, Respond respond, bool whole = false) {
  bool tools_list = method == "tools/list";
  ForwardedCall call{ctx.counters,
                     std::move(respond),
                     is_screenshot_call(request.message),
                     request.id_text,
                     session_id,
                     method,
                     method == "tools/call" ? called_tool(request.message) : std::string(),
                     revision,
                     false,
                     ctx.offers_tasks};
  call.translated = !answer_unchanged(method, call.tool, revision);
  // A large answer that the relay neither rewrites (a screenshot), translates nor keeps (a tool
  // list) may reach the client while it still arrives; the relay then holds a few slices of it.
  request.streamable = !whole && !call.screenshot && !tools_list && !call.translated;
  submit_following(
      ctx, username, scope, std::move(request), now, body_size, std::nullopt,
      [registry = ctx.registry, call = std::move(call), tools_list,
       username](RouterReply reply) mutable {
        if (tools_list && reply.outcome == ReplyOutcome::answered && reply.result) {
          // Kept with the device's record: while the computer is offline, clients still see
          // its tools and learn that it is offline only when they call one.
          registry->remember_tools(username, std::string(reply.result->of(reply.text)));
        } else if (tools_list && reply.outcome == ReplyOutcome::offline) {
          // Read from the store, and answered from the thread that read it.
          registry->last_tools(username, [call = std::move(call), reply = std::move(reply)](
                                             std::optional<std::string> tools) mutable {
            if (tools) {
              answer_with_tools(call, *tools);
            } else {
              answer_forwarded(call, std::move(reply));
            }
          });
          return;
        }
        answer_forwarded(call, std::move(reply));
      });
}

// The progress token a request carries in its _meta (a string or an integer).
std::optional<Json> progress_token(const Json& message) {
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return std::nullopt;
  auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return std::nullopt;
  auto token = meta->find("progressToken");
  if (token == meta->end() || !(token->is_string() || token->is_number_integer()))
    return std::nullopt;
  return *token;
}

// A request that may wait long, from a client that reads event streams and asked for
// progress: the connection may answer it as a stream that carries notifications/progress, so
// that a client that resets its own time-out on progress keeps waiting.
void offer_progress(const HttpRequest& req, const Json& message, const std::string& session_id) {
  if (!req.long_answer || !req.accept || !accepts_event_stream(*req.accept)) return;
  auto token = progress_token(message);
  if (!token) return;
  LongAnswer::Stream stream;
  if (!session_id.empty()) stream.headers.emplace_back("Mcp-Session-Id", session_id);
  stream.progress = [token = dump_compact(*token)](std::uint64_t n) {
    return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" +
           token + R"(,"progress":)" + std::to_string(n) + "}}";
  };
  req.long_answer->offer(std::move(stream));
}

// Where a task's call keeps its id apart from every client request.
std::string task_scope(const std::string& task_id) { return "task/" + task_id; }

std::string task_id_of(const Json& message) {
  auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return {};
  auto id = params->find("taskId");
  return id != params->end() && id->is_string() ? id->get<std::string>() : std::string();
}

bool asks_for_task(const Json& message) {
  auto params = message.find("params");
  return params != message.end() && params->is_object() && params->contains("task");
}

bool is_task_method(const std::string& method) {
  return method == "tasks/get" || method == "tasks/result" || method == "tasks/cancel" ||
         method == "tasks/list";
}

// A tools/call that the client asked to run as a task: answered at once with the new task,
// while the call runs on under the task's own id (the client may use its request's id again)
// for as long as the task lives; its answer is kept in the task table.
void start_task(const RouteContext& ctx, ClientMessage message, std::size_t body_size,
                const std::string& username, const std::string& session_id, Revision revision,
                TimePoint now, const Respond& respond) {
  auto answer = [&](std::string text) {
    respond(in_session(json_response(200, std::move(text)), session_id));
  };
  if (!runs_as_task(called_tool(message.value))) {
    count(ctx.counters, &RelayCounters::requests_bad);
    answer(error_reply_text(message.id_text, kTaskUnsupported));
    return;
  }
  Json& params = message.value["params"];
  std::optional<std::int64_t> ttl;
  if (const Json& task = params["task"]; task.is_object()) {
    auto asked = task.find("ttl");
    if (asked != task.end() && asked->is_number())
      ttl = static_cast<std::int64_t>(std::min(asked->get<double>(), 1e15));
  }
  params.erase("task");
  auto created = ctx.tasks->create(username, session_id, ttl, now, wall_now(ctx));
  if (!created) {
    count(ctx.counters, &RelayCounters::requests_refused);
    answer(error_reply_text(message.id_text, kTooManyTasks));
    return;
  }
  std::string task_id = created->id;
  answer(result_reply_text(message.id_text, dump_compact(Json{{"task", created->task}})));
  message.value["id"] = task_id;
  ClientRequest request{std::move(message.value), dump_compact(Json(task_id)), created->lifetime};
  submit_to_device(
      ctx, std::move(request), "tools/call", username, session_id, task_scope(task_id), revision,
      now, body_size,
      [tasks = ctx.tasks, wall = ctx.wall_clock, username, task_id](const HttpResponse& res) {
        tasks->finish(username, task_id, res.body, Clock::now(), wall ? wall() : WallClock::now());
      },
      true);
}

// tasks/get, tasks/result, tasks/cancel and tasks/list of a session, answered by the relay.
void serve_task_method(const RouteContext& ctx, const HttpRequest& req,
                       const ClientMessage& message, const std::string& method,
                       const std::string& username, const std::string& session_id, TimePoint now,
                       const Respond& respond) {
  const std::string& id_text = message.id_text;
  auto answer = [&](std::string text) {
    respond(in_session(json_response(200, std::move(text)), session_id));
  };
  count(ctx.counters, &RelayCounters::requests_by_relay);
  if (method == "tasks/list") {
    Json tasks = Json::array();
    for (Json& task : ctx.tasks->list(username, session_id, now)) tasks.push_back(std::move(task));
    answer(result_reply_text(id_text, dump_compact(Json{{"tasks", std::move(tasks)}})));
    return;
  }
  std::string task_id = task_id_of(message.value);
  if (method == "tasks/get") {
    auto task = ctx.tasks->get(username, session_id, task_id, now);
    answer(task ? result_reply_text(id_text, dump_compact(*task))
                : error_reply_text(id_text, kTaskNotFound));
    return;
  }
  if (method == "tasks/cancel") {
    auto cancelled = ctx.tasks->cancel(username, session_id, task_id, now, wall_now(ctx));
    if (!cancelled) {
      answer(error_reply_text(id_text, kTaskNotFound));
      return;
    }
    if (!cancelled->was_working) {
      answer(error_reply_text(id_text, kTaskEnded));
      return;
    }
    // The device that stops calls stops this one; its answer, should it come, is dropped.
    ctx.router->forward(
        username, task_scope(task_id),
        Json{{"jsonrpc", "2.0"},
             {"method", "notifications/cancelled"},
             {"params", {{"requestId", task_id}, {"reason", "the client cancelled the task"}}}});
    answer(result_reply_text(id_text, dump_compact(cancelled->task)));
    return;
  }
  // tasks/result waits for a task that is still working.
  offer_progress(req, message.value, session_id);
  bool found = ctx.tasks->result(
      username, session_id, task_id, now,
      [respond, id_text, session_id](const std::string& payload, bool error) {
        std::string text;
        if (error) {
          text = R"({"jsonrpc":"2.0","id":)" + id_text + R"(,"error":)" + payload + "}";
        } else {
          text = result_reply_text(id_text, payload);
        }
        respond(in_session(json_response(200, std::move(text)), session_id));
      });
  if (!found) answer(error_reply_text(id_text, kTaskNotFound));
}

// The part of a POST that runs once its session is known to be live, or for a stateless
// request once its headers are checked. session_id: the client's (empty for a stateless
// request); scope: where the router keeps the client's request ids apart.
void serve_in_session(const RouteContext& ctx, const HttpRequest& req, ClientMessage message,
                      const std::string& method, const std::string& username,
                      const std::string& session_id, const std::string& scope, Revision revision,
                      TimePoint now, Respond respond) {
  if (message.kind != ClientMessageKind::request) {
    ctx.router->forward(username, scope, std::move(message.value));
    HttpResponse res;
    res.status = 202;
    respond(std::move(res));
    return;
  }
  if (method == "ping") {
    count(ctx.counters, &RelayCounters::requests_by_relay);
    std::string result = "{}";
    if (revision == kStatelessRevision) result = stateless_result_text(result).value_or(result);
    respond(in_session(json_response(200, result_reply_text(message.id_text, result)), session_id));
    return;
  }
  const bool tasks = ctx.offers_tasks && runs_tasks(revision);
  if (tasks && is_task_method(method)) {
    serve_task_method(ctx, req, message, method, username, session_id, now, respond);
    return;
  }
  if (tasks && method == "tools/call" && asks_for_task(message.value)) {
    start_task(ctx, std::move(message), req.body.size(), username, session_id, revision, now,
               respond);
    return;
  }
  offer_progress(req, message.value, session_id);
  call_off_when_abandoned(ctx, req.abandonment, username, scope, message.value["id"]);
  submit_to_device(ctx, ClientRequest{std::move(message.value), std::move(message.id_text)}, method,
                   username, session_id, scope, revision, now, req.body.size(), std::move(respond));
  Duration in = Clock::now() - now;
  ctx.timings->add(RequestTimings::kIn, in);
  ctx.counters->relay_added_in.observe(in);
}

bool cut_off(const RouteContext& ctx) { return ctx.cut_off->load(std::memory_order_relaxed); }

// A request of the stateless revision: it names its revision in its _meta and its method (and
// tool) in headers that a gateway may route on, so the headers must say what the body does.
void serve_stateless(const RouteContext& ctx, const HttpRequest& req, ClientMessage message,
                     const std::string& method, Respond respond) {
  auto version = meta_protocol_version(message.value);
  std::string stateless(revision_name(kStatelessRevision));
  // server/discover without a version is a client's probe of what the relay speaks.
  if (version && *version != stateless) {
    count(ctx.counters, &RelayCounters::requests_bad);
    Json supported = Json::array();
    for (Revision r : kSessionRevisions) supported.push_back(std::string(revision_name(r)));
    supported.push_back(stateless);
    respond(json_response(
        400, error_reply_text(message.id_text, kUnsupportedProtocolVersion,
                              Json{{"requested", *version}, {"supported", std::move(supported)}})));
    return;
  }
  bool mismatch = !req.mcp_method || *req.mcp_method != method ||
                  (req.mcp_protocol_version && version && *req.mcp_protocol_version != *version);
  if (auto target = named_target(method, message.value); target && req.mcp_name != *target)
    mismatch = true;
  if (mismatch) {
    count(ctx.counters, &RelayCounters::requests_bad);
    respond(rpc_error(400, message.id_text, kHeaderMismatch));
    return;
  }
  if (method == "server/discover") {
    count(ctx.counters, &RelayCounters::requests_by_relay);
    respond(json_response(200, result_reply_text(message.id_text, discover_result_text())));
    return;
  }
  // Each request stands alone: its ids are kept apart from every other client's.
  auto scope = random_session_id();
  if (!scope) {
    respond(rpc_error(500, message.id_text, kNoSession));
    return;
  }
  strip_stateless_meta(message.value);
  serve_in_session(ctx, req, std::move(message), method, req.username, {}, "stateless/" + *scope,
                   kStatelessRevision, req.received, std::move(respond));
}

}  // namespace

void mcp_post(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  auto classified = classify_client_body(req.body);
  if (auto* refusal = std::get_if<BodyRefusal>(&classified)) {
    count(ctx.counters, &RelayCounters::requests_bad);
    respond(rpc_error(400, "null", *refusal));
    return;
  }
  ClientMessage message = std::move(std::get<ClientMessage>(classified));
  if (req.mcp_protocol_version && !parse_revision(*req.mcp_protocol_version)) {
    count(ctx.counters, &RelayCounters::requests_bad);
    respond(rpc_error(400, message.id_text, kUnsupportedVersionHeader));
    return;
  }
  // A node that cannot reach the others can neither check a session nor route a request; the
  // load balancer stops sending it clients once /healthz says so.
  if (cut_off(ctx)) {
    count(ctx.counters, &RelayCounters::requests_refused);
    respond(rpc_error(503, message.id_text, kClusterUnreachable));
    return;
  }
  std::string method =
      message.value.contains("method") ? message.value["method"].get<std::string>() : "";
  const std::string& username = req.username;
  TimePoint now = req.received;

  // The relay answers the handshake itself, with the agent's own bytes: a client connects
  // whether or not the computer is online, and never waits behind another client's tool.
  if (message.kind == ClientMessageKind::request && method == "initialize") {
    Revision revision = negotiate_revision(message.value);
    auto minted = ctx.session_ids->mint(username, revision, wall_now(ctx));
    if (!minted) {
      respond(rpc_error(500, message.id_text, kNoSession));
      return;
    }
    count(ctx.counters, &RelayCounters::requests_by_relay);
    respond(in_session(
        json_response(200, result_reply_text(message.id_text,
                                             initialize_result_text(revision, ctx.offers_tasks))),
        *minted));
    return;
  }

  if (req.mcp_session_id.empty() && message.kind == ClientMessageKind::request &&
      (method == "server/discover" || meta_protocol_version(message.value))) {
    serve_stateless(ctx, req, std::move(message), method, std::move(respond));
    return;
  }

  std::string session_id = req.mcp_session_id;
  if (session_id.empty()) {
    count(ctx.counters, &RelayCounters::requests_bad);
    respond(rpc_error(400, message.id_text, kSessionHeaderMissing));
    return;
  }
  auto session = live_session(ctx, session_id, username, wall_now(ctx));
  if (!session) {
    count(ctx.counters, &RelayCounters::requests_bad);
    respond(rpc_error(404, message.id_text, kSessionNotFound));
    return;
  }
  // The session's revision holds, whatever spoken revision a client's MCP-Protocol-Version names
  // (clients send another one than they negotiated, the public conformance suite among them).
  serve_in_session(ctx, req, std::move(message), method, username, session_id, session_id,
                   session->revision, now, std::move(respond));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route table fixes the signature
void mcp_delete(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  if (req.mcp_session_id.empty()) {
    respond(text_response(400, "Mcp-Session-Id header is required"));
    return;
  }
  if (cut_off(ctx)) {
    respond(text_response(503, "This relay node cannot reach the cluster"));
    return;
  }
  auto session = live_session(ctx, req.mcp_session_id, req.username, wall_now(ctx));
  if (!session) {
    respond(text_response(404, "Session not found"));
    return;
  }
  ctx.revocations->revoke(req.mcp_session_id, req.username, session->issued + kSessionLifetime,
                          [respond = std::move(respond)](const Status& stored) {
                            if (!stored) {
                              respond(text_response(503, "The session could not be ended now"));
                              return;
                            }
                            HttpResponse res;
                            res.status = 200;
                            respond(std::move(res));
                          });
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route table fixes the signature
void mcp_options(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  respond(answer_preflight(ctx, req));
}

}  // namespace corvane::relay
