#include "relay/http/routes.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "common/json.h"
#include "relay/devices/router.h"
#include "relay/http/client_address.h"
#include "relay/http/rate_limit.h"
#include "relay/mcp/endpoint_guard.h"
#include "relay/mcp/json_scan.h"
#include "relay/mcp/revisions.h"
#include "relay/mcp/session_ids.h"
#include "relay/storage/account_sessions.h"
#include "relay/storage/device_registry.h"
#include "relay/tests/fake_registry.h"
#include "relay/tests/session_calls.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class FakeLink : public DeviceLink {
 public:
  void send_text(std::string frame) override { frames.push_back(std::move(frame)); }
  void close() override {}
  std::vector<std::string> frames;
};

class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    registry.add("alice", "alice-token");
    ctx.host = "localhost";
    ctx.display_host = "localhost:8443";
    ctx.registry = &registry;
    ctx.router = &router;
    ctx.sessions = &sessions;
    ctx.session_ids = &ids;
    ctx.revocations = revocations.get();
    ctx.wall_clock = [this] { return wall; };
    ctx.register_limit = &register_limit;
    ctx.miss_limit = &miss_limit;
  }

  // The answer when the handler answers at once; nullopt when it waits for a device.
  std::optional<HttpResponse> call(std::string method, std::string host, std::string target,
                                   std::string body = {}, std::string cookie = {},
                                   std::string session = {}, std::string client = "192.0.2.1") {
    HttpRequest req;
    req.method = std::move(method);
    req.host = std::move(host);
    req.target = std::move(target);
    req.body = std::move(body);
    req.cookie = std::move(cookie);
    req.mcp_session_id = std::move(session);
    req.content_type = "application/json";
    req.client = std::move(client);
    req.received = now;
    std::optional<HttpResponse> out;
    handle_request(ctx, std::move(req), [&out](HttpResponse res) { out = std::move(res); });
    return out;
  }

  // A POST of body to alice's endpoint in session.
  HttpRequest endpoint_post(std::string body, std::string session) const {
    HttpRequest req;
    req.method = "POST";
    req.host = "alice.localhost";
    req.target = "/mcp";
    req.body = std::move(body);
    req.mcp_session_id = std::move(session);
    req.content_type = "application/json";
    req.client = "192.0.2.1";
    req.received = now;
    return req;
  }

  FakeRegistry registry;
  LocalRouter router{LocalRouter::Options{seconds(280), 4}};
  LocalAccountSessions sessions;
  SessionIds ids{std::string(kSessionKeySize, 'k')};
  std::unique_ptr<LocalRevocations> revocations =
      LocalRevocations::open(std::nullopt, WallClock::time_point{}).value();
  WallClock::time_point wall{std::chrono::hours(24 * 365 * 57)};
  RateLimiter register_limit{2, 1};
  RateLimiter miss_limit{3, 1};
  RouteContext ctx;
  TimePoint now{};
};

TEST_F(RoutesTest, StatusAndAllowByHostPathAndMethod) {
  struct Case {
    const char* method;
    const char* host;
    const char* target;
    unsigned status;
    const char* allow;  // expected Allow header, "" when none
  } cases[] = {
      {"GET", "localhost:8443", "/", 200, ""},
      {"HEAD", "LOCALHOST.", "/", 200, ""},
      {"POST", "localhost", "/", 405, "GET, HEAD"},
      {"GET", "localhost", "/auth/register", 405, "POST"},
      {"POST", "localhost", "/account", 405, "GET"},
      {"GET", "localhost", "/ws", 426, ""},
      {"GET", "localhost", "/nothing", 404, ""},
      {"GET", "", "/", 400, ""},
      {"GET", "local host", "/", 400, ""},
      {"GET", "elsewhere.example", "/", 404, ""},
      {"GET", "a.alice.localhost", "/mcp", 404, ""},
      {"GET", "alice.localhost", "/mcp", 405, "POST, DELETE, OPTIONS"},
      {"PUT", "alice.localhost:8443", "/mcp", 405, "POST, DELETE, OPTIONS"},
      {"GET", "alice.localhost", "/", 404, ""},
      {"GET", "alice.localhost", "/.well-known/oauth-protected-resource", 404, ""},
      {"GET", "alice.localhost", "/.well-known/oauth-protected-resource/mcp", 404, ""},
      {"GET", "alice.localhost", "/.well-known/oauth-authorization-server", 404, ""},
      {"GET", "alice.localhost", "/.well-known/oauth-authorization-server/mcp", 404, ""},
      {"GET", "alice.localhost", "/.well-known/openid-configuration", 404, ""},
      {"GET", "alice.localhost", "/.well-known/openid-configuration/mcp", 404, ""},
      {"GET", "alice.localhost", "/mcp/.well-known/openid-configuration", 404, ""},
      {"DELETE", "alice.localhost", "/mcp", 400, ""},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.host, c.target);
    ASSERT_TRUE(res) << c.method << " " << c.host << c.target;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.host << c.target;
    EXPECT_EQ(res->header("Allow"), c.allow) << c.method << " " << c.host << c.target;
  }
}

TEST_F(RoutesTest, UnknownEndpointsAre404UntilTheClientIsSlowedThenEveryEndpointIs429) {
  for (int i = 0; i < 3; ++i) {
    auto res = call("POST", "nobody" + std::to_string(i) + ".localhost", "/mcp");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404u);
    EXPECT_EQ(res->body, "Unknown endpoint\n");
  }
  // Once slowed, a known endpoint answers exactly like an unknown one.
  for (const char* host : {"nobody.localhost", "alice.localhost"}) {
    auto res = call("GET", host, "/mcp");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429u) << host;
    EXPECT_EQ(res->header("Retry-After"), "60");
  }
  // Other clients are not affected.
  auto other = call("GET", "alice.localhost", "/mcp", {}, {}, {}, "192.0.2.2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 405u);
}

TEST_F(RoutesTest, McpBodiesThatAreNotOneMessageAre400WithAJsonRpcError) {
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"x"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Batches are not supported"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "alice.localhost", "/mcp", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400u) << c.body;
    EXPECT_EQ(res->content_type, "application/json");
    EXPECT_EQ(res->body, c.error) << c.body;
  }
}

TEST_F(RoutesTest, ClientBodiesNestedTooDeepAre400ParseErrors) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)";
  body += std::string(100000, '[') + std::string(100000, ']') + "}";
  auto res = call("POST", "alice.localhost", "/mcp", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400u);
  EXPECT_EQ(res->body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
}

// initialize while the computer is offline: the relay's answer to a client of the agent's
// revision is the agent's, byte for byte.
TEST_F(RoutesTest, InitializeIsAnsweredByTheRelayWithTheAgentsBytes) {
  auto res = call(
      "POST", "alice.localhost", "/mcp",
      R"({"jsonrpc":"2.0","id":1180591620717411303424,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(
      res->body,
      R"({"jsonrpc":"2.0","id":1180591620717411303424,"result":{"capabilities":{"tools":{}},)"
      R"("protocolVersion":"2024-11-05","serverInfo":{"name":"Corvane","version":"0.1.0"}}})");
  std::string session(res->header("Mcp-Session-Id"));
  auto checked = ids.check(session, "alice", wall);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->revision, Revision::r2024_11_05);
}

TEST_F(RoutesTest, SessionsAreRequiredAndAnUnknownOneIs404) {
  struct Case {
    const char* session;
    unsigned status;
    const char* body;
  } cases[] = {
      {"", 400,
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"Bad Request: Mcp-Session-Id header is required"}})"},
      {"0123456789abcdef0123456789abcdef", 404,
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32006,"message":"Session not found"}})"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", "alice.localhost", "/mcp",
                    R"({"jsonrpc":"2.0","id":"q","method":"tools/list"})", {}, c.session);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.session;
    EXPECT_EQ(res->body, c.body);
  }
}

// A node cut off from the others cannot tell whether a session was ended elsewhere: its
// clients hear that this node cannot check, never that their session is gone (which would make
// them start over).
TEST_F(RoutesTest, ANodeCutOffFromTheClusterAnswers503NotNotFound) {
  std::atomic<bool> cut_off{true};
  ctx.cut_off = &cut_off;
  const std::string session = ids.mint("alice", Revision::r2025_11_25, wall).value();
  auto post = call("POST", "alice.localhost", "/mcp",
                   R"({"jsonrpc":"2.0","id":"q","method":"tools/list"})", {}, session);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 503u);
  EXPECT_EQ(
      post->body,
      R"({"jsonrpc":"2.0","id":"q","error":{"code":-32007,"message":"this relay node cannot reach the cluster"}})");
  auto del = call("DELETE", "alice.localhost", "/mcp", {}, {}, session);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 503u);
  EXPECT_EQ(del->body, "This relay node cannot reach the cluster\n");
  EXPECT_FALSE(revocations->revoked(session, wall));
}

// In a cluster, a call refused because its device is leaving a stopping node goes again until
// the device is back at its next node, through the moment it is offline between the two; an
// offline device that no node said is leaving is answered at once.
TEST_F(RoutesTest, ACallToADeviceLeavingAStoppingNodeFollowsIt) {
  std::vector<std::function<void()>> later;
  ctx.run_later = [&later](Duration delay, std::function<void()> task) {
    EXPECT_GT(delay, Duration::zero());
    later.push_back(std::move(task));
  };
  bool notice = false;
  ctx.moving = [&notice](const std::string& username) { return notice && username == "alice"; };
  auto run_later = [&later] {
    auto tasks = std::move(later);
    later.clear();
    for (auto& task : tasks) task();
  };
  std::string session = ids.mint("alice", Revision::r2024_11_05, wall).value();
  const std::string call_echo =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo"}})";
  auto offline = call("POST", "alice.localhost", "/mcp", call_echo, {}, session);
  ASSERT_TRUE(offline) << "no notice: answered at once";
  EXPECT_EQ(offline->body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"device is offline"}})");
  EXPECT_TRUE(later.empty());

  for (const bool leaving_here : {true, false}) {
    SCOPED_TRACE(leaving_here);
    LocalRouter old_node{LocalRouter::Options{seconds(280), 4}};
    LocalRouter next_node{LocalRouter::Options{seconds(280), 4}};
    auto old_link = std::make_shared<FakeLink>();
    old_node.attach("alice", old_link);
    old_node.move_devices(false);
    notice = !leaving_here;
    ctx.router = leaving_here ? &old_node : &next_node;
    std::optional<HttpResponse> out;
    handle_request(ctx, endpoint_post(call_echo, session), [&](HttpResponse r) { out = r; });
    ASSERT_FALSE(out);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_TRUE(old_link->frames.empty());
    // Between the two nodes: offline, and followed still.
    old_node.detach("alice", old_link.get());
    ctx.router = &next_node;
    run_later();
    ASSERT_FALSE(out);
    ASSERT_EQ(later.size(), 1u);
    auto link = std::make_shared<FakeLink>();
    next_node.attach("alice", link);
    run_later();
    ASSERT_EQ(link->frames.size(), 1u);
    std::string relay_id = dump_compact(parse_json_strict(link->frames[0]).value()["id"]);
    std::string answer = R"({"jsonrpc":"2.0","id":)" + relay_id + R"(,"result":{"ok":true}})";
    next_node.on_device_answer("alice", link.get(), answer, scan_device_answer(answer).value());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->body, R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})");
    next_node.detach("alice", link.get());
  }
  ctx.router = &router;
}

TEST_F(RoutesTest, ToolsListWhileOfflineIsTheDevicesLastList) {
  std::string session = ids.mint("alice", Revision::r2024_11_05, wall).value();
  const std::string list = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";
  auto offline = call("POST", "alice.localhost", "/mcp", list, {}, session);
  ASSERT_TRUE(offline) << "offline and no list yet";
  EXPECT_EQ(offline->body,
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"device is offline"}})");

  auto link = std::make_shared<FakeLink>();
  router.attach("alice", link);
  std::optional<HttpResponse> online;
  handle_request(ctx, endpoint_post(list, session), [&](HttpResponse r) { online = std::move(r); });
  ASSERT_FALSE(online);
  ASSERT_EQ(link->frames.size(), 1u);
  std::string relay_id = dump_compact(parse_json_strict(link->frames[0]).value()["id"]);
  std::string answer =
      R"({"jsonrpc":"2.0","id":)" + relay_id + R"(,"result":{"tools":[{"name":"read_file"}]}})";
  router.on_device_answer("alice", link.get(), answer, scan_device_answer(answer).value());
  ASSERT_TRUE(online);
  EXPECT_EQ(online->body, R"({"jsonrpc":"2.0","id":3,"result":{"tools":[{"name":"read_file"}]}})");
  router.detach("alice", link.get());

  auto cached = call("POST", "alice.localhost", "/mcp",
                     R"({"jsonrpc":"2.0","id":"again","method":"tools/list"})", {}, session);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 200u);
  EXPECT_EQ(cached->body,
            R"({"jsonrpc":"2.0","id":"again","result":{"tools":[{"name":"read_file"}]}})");
  EXPECT_EQ(cached->header("Mcp-Session-Id"), session);
  // Calling a tool still says that the computer is offline.
  auto call_tool =
      call("POST", "alice.localhost", "/mcp",
           R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x"}})", {}, session);
  ASSERT_TRUE(call_tool);
  EXPECT_EQ(call_tool->body,
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"device is offline"}})");
}

// Each revision's client gets its own revision's answers from one device of the oldest; the
// session's revision travels in its id.
TEST_F(RoutesTest, EachRevisionsSessionGetsItsOwnRevisionsAnswers) {
  auto link = std::make_shared<FakeLink>();
  router.attach("alice", link);
  auto post = [&](const std::string& body, const std::string& session,
                  std::optional<std::string> version) {
    HttpRequest req = endpoint_post(body, session);
    req.mcp_protocol_version = std::move(version);
    std::optional<HttpResponse> out;
    handle_request(ctx, std::move(req), [&out](HttpResponse r) { out = std::move(r); });
    if (!out && !link->frames.empty()) {
      // The device answers as the agent does, with the relay's id.
      std::string relay_id = dump_compact(parse_json_strict(link->frames.back()).value()["id"]);
      std::string method = parse_json_strict(link->frames.back()).value()["method"];
      std::string result =
          method == "tools/list"
              ? R"({"tools":[{"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"shell_exec"}]})"
              : R"({"content":[{"text":"{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"hi\\n\"}","type":"text"}],"isError":false})";
      std::string answer = R"({"jsonrpc":"2.0","id":)" + relay_id + R"(,"result":)" + result + "}";
      link->frames.clear();
      router.on_device_answer("alice", link.get(), answer, scan_device_answer(answer).value());
    }
    return out.value();
  };
  const std::string device_list =
      R"({"tools":[{"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"shell_exec"}]})";
  const std::string device_call =
      R"({"content":[{"text":"{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"hi\\n\"}","type":"text"}],"isError":false})";
  for (Revision r : kSessionRevisions) {
    std::string name(revision_name(r));
    auto init =
        post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                 name + R"("}})",
             {}, std::nullopt);
    ASSERT_EQ(init.status, 200u) << name;
    EXPECT_EQ(parse_json_strict(init.body).value()["result"]["protocolVersion"], name);
    std::string session(init.header("Mcp-Session-Id"));
    ASSERT_TRUE(ids.check(session, "alice", wall));
    EXPECT_EQ(ids.check(session, "alice", wall)->revision, r);
    // The session tells the revision, whatever spoken revision the header names (clients send
    // another one than they negotiated).
    std::string other(r == Revision::r2025_11_25 ? "2025-06-18" : "2025-11-25");
    for (std::optional<std::string> header :
         {std::optional<std::string>(), std::optional(name), std::optional(other)}) {
      auto list = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", session, header);
      ASSERT_EQ(list.status, 200u) << name;
      auto call_res =
          post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"shell_exec"}})",
               session, header);
      ASSERT_EQ(call_res.status, 200u) << name;
      if (r == Revision::r2024_11_05) {
        EXPECT_EQ(list.body, R"({"jsonrpc":"2.0","id":2,"result":)" + device_list + "}");
        EXPECT_EQ(call_res.body, R"({"jsonrpc":"2.0","id":3,"result":)" + device_call + "}");
        continue;
      }
      EXPECT_EQ(list.body, R"({"jsonrpc":"2.0","id":2,"result":)" +
                               translate_tools_list(device_list, r).value() + "}")
          << name;
      auto structured = translate_call_result("shell_exec", device_call, r);
      EXPECT_EQ(call_res.body,
                R"({"jsonrpc":"2.0","id":3,"result":)" + structured.value_or(device_call) + "}")
          << name;
    }
    auto unknown = post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", session, "2024-01-01");
    EXPECT_EQ(unknown.status, 400u) << name;
    EXPECT_EQ(
        unknown.body,
        R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Bad Request: Unsupported MCP-Protocol-Version"}})");
  }
  auto forged = post(R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})",
                     "0123456789abcdef0123456789abcdef.20990101", std::nullopt);
  EXPECT_EQ(forged.status, 404u);
  router.detach("alice", link.get());
}

// What a request to an endpoint must be: a browser's simple request (no preflight) is never
// served, another origin's page only when listed, and the connection's TLS name must be the
// endpoint's.
TEST_F(RoutesTest, StrictHttpRefusalsAtTheEndpoint) {
  ctx.allowed_origins = {"https://app.example"};
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    const char* label;
    std::function<void(HttpRequest&)> change;
    unsigned status;
    const char* cors;  // Access-Control-Allow-Origin of the answer
  } cases[] = {
      {"as clients send it", [](HttpRequest&) {}, 200, ""},
      {"charset parameter",
       [](HttpRequest& r) { r.content_type = "Application/JSON; charset=utf-8"; }, 200, ""},
      {"text/plain", [](HttpRequest& r) { r.content_type = "text/plain"; }, 415, ""},
      {"form", [](HttpRequest& r) { r.content_type = "application/x-www-form-urlencoded"; }, 415,
       ""},
      {"no Content-Type", [](HttpRequest& r) { r.content_type.clear(); }, 415, ""},
      {"Accept of the SDK",
       [](HttpRequest& r) { r.accept = "application/json, text/event-stream"; }, 200, ""},
      {"Accept */*", [](HttpRequest& r) { r.accept = "*/*"; }, 200, ""},
      {"Accept application/*", [](HttpRequest& r) { r.accept = "application/*;q=0.5"; }, 200, ""},
      {"Accept events only", [](HttpRequest& r) { r.accept = "text/event-stream"; }, 406, ""},
      {"Accept JSON at q=0", [](HttpRequest& r) { r.accept = "application/json;q=0, text/html"; },
       406, ""},
      {"jsonrpc 1.0",
       [](HttpRequest& r) { r.body = R"({"jsonrpc":"1.0","id":1,"method":"ping"})"; }, 400, ""},
      {"no jsonrpc", [](HttpRequest& r) { r.body = R"({"id":1,"method":"ping"})"; }, 400, ""},
      {"own origin", [](HttpRequest& r) { r.origin = "https://alice.localhost:8443"; }, 200, ""},
      {"listed origin", [](HttpRequest& r) { r.origin = "https://APP.example"; }, 200,
       "https://app.example"},
      {"other origin", [](HttpRequest& r) { r.origin = "https://evil.example"; }, 403, ""},
      {"another endpoint's origin", [](HttpRequest& r) { r.origin = "https://bob.localhost:8443"; },
       403, ""},
      {"null origin", [](HttpRequest& r) { r.origin = "null"; }, 403, ""},
      {"other origin, text/plain",
       [](HttpRequest& r) {
         r.origin = "https://evil.example";
         r.content_type = "text/plain";
       },
       403, ""},
      {"two Host headers", [](HttpRequest& r) { r.host_headers = 2; }, 400, ""},
      {"TLS name of the endpoint", [](HttpRequest& r) { r.tls_server_name = "alice.localhost"; },
       200, ""},
      {"TLS name of the relay", [](HttpRequest& r) { r.tls_server_name = "localhost"; }, 421, ""},
      {"TLS name of another user", [](HttpRequest& r) { r.tls_server_name = "bob.localhost"; }, 421,
       ""},
  };
  std::string session = ids.mint("alice", Revision::r2024_11_05, wall).value();
  for (const auto& c : cases) {
    HttpRequest req = endpoint_post(ping, session);
    c.change(req);
    std::optional<HttpResponse> res;
    handle_request(ctx, std::move(req), [&res](HttpResponse r) { res = std::move(r); });
    ASSERT_TRUE(res) << c.label;
    EXPECT_EQ(res->status, c.status) << c.label << ": " << res->body;
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), c.cors) << c.label;
  }
  // DELETE carries no body: only its origin counts.
  HttpRequest del = endpoint_post({}, session);
  del.method = "DELETE";
  del.content_type.clear();
  del.origin = "https://evil.example";
  std::optional<HttpResponse> refused;
  handle_request(ctx, del, [&](HttpResponse r) { refused = std::move(r); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  // The relay's own pages are misdirected over an endpoint's connection too.
  HttpRequest site;
  site.method = "GET";
  site.host = "localhost";
  site.target = "/";
  site.tls_server_name = "alice.localhost";
  std::optional<HttpResponse> page;
  handle_request(ctx, site, [&](HttpResponse r) { page = std::move(r); });
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 421u);
}

TEST_F(RoutesTest, PreflightsAreAnsweredForListedOriginsOnly) {
  ctx.allowed_origins = {"https://app.example"};
  struct Case {
    std::optional<std::string> origin;
    unsigned status;
    const char* allow_origin;
  } cases[] = {
      {"https://app.example", 204, "https://app.example"},
      {"https://app.example/", 204, "https://app.example"},
      {"http://app.example", 403, ""},
      {"https://alice.localhost:8443", 403, ""},
      {std::nullopt, 403, ""},
  };
  for (const auto& c : cases) {
    HttpRequest req = endpoint_post({}, {});
    req.method = "OPTIONS";
    req.content_type.clear();
    req.origin = c.origin;
    std::optional<HttpResponse> res;
    handle_request(ctx, req, [&](HttpResponse r) { res = std::move(r); });
    ASSERT_TRUE(res);
    std::string label = c.origin.value_or("(none)");
    EXPECT_EQ(res->status, c.status) << label;
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), c.allow_origin) << label;
    EXPECT_EQ(res->header("Vary"), "Origin") << label;
    if (c.status == 204) {
      EXPECT_EQ(res->header("Access-Control-Allow-Methods"), "POST, DELETE");
      EXPECT_NE(res->header("Access-Control-Allow-Headers").find("Mcp-Session-Id"),
                std::string_view::npos);
    }
  }
}

TEST(RelayOrigins, OriginsAreNormalisedAndOnlyHttpOnesCount) {
  struct Case {
    const char* text;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://App.Example", "https://app.example"},
      {"https://app.example:8443/", "https://app.example:8443"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"null", std::nullopt},
      {"file://", std::nullopt},
      {"https://", std::nullopt},
      {"https://app.example/path", std::nullopt},
      {"https://user@app.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_origin(c.text), c.origin) << c.text;
}

// A client of the stateless revision: no initialize, no session; its revision in _meta and
// its method and tool in headers that must say what the body does.
TEST_F(RoutesTest, StatelessRequestsAreServedWithoutASession) {
  auto link = std::make_shared<FakeLink>();
  router.attach("alice", link);
  auto post = [&](const std::string& method, const std::string& params,
                  std::optional<std::string> method_header, std::optional<std::string> name_header,
                  std::optional<std::string> version_header = std::nullopt) {
    std::string body =
        R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params + "}";
    HttpRequest req = endpoint_post(body, {});
    req.mcp_method = std::move(method_header);
    req.mcp_name = std::move(name_header);
    req.mcp_protocol_version = std::move(version_header);
    std::optional<HttpResponse> out;
    handle_request(ctx, std::move(req), [&out](HttpResponse r) { out = std::move(r); });
    if (!out && !link->frames.empty()) {
      auto frame = parse_json_strict(link->frames.back()).value();
      EXPECT_FALSE(frame["params"].contains("_meta")) << "the device gets no stateless _meta";
      std::string relay_id = dump_compact(frame["id"]);
      std::string result =
          frame["method"] == "tools/list"
              ? R"({"tools":[{"description":"d","inputSchema":{"properties":{},"type":"object"},"name":"read_file"}]})"
              : R"({"content":[{"text":"x","type":"text"}],"isError":false})";
      std::string answer = R"({"jsonrpc":"2.0","id":)" + relay_id + R"(,"result":)" + result + "}";
      link->frames.clear();
      router.on_device_answer("alice", link.get(), answer, scan_device_answer(answer).value());
    }
    return out.value();
  };
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  auto discover = post("server/discover", "{" + meta + "}", "server/discover", std::nullopt);
  ASSERT_EQ(discover.status, 200u) << discover.body;
  EXPECT_EQ(discover.header("Mcp-Session-Id"), "");
  EXPECT_EQ(discover.body, R"({"jsonrpc":"2.0","id":7,"result":)" + discover_result_text() + "}");
  EXPECT_EQ(post("server/discover", "{}", "server/discover", std::nullopt).status, 200u)
      << "a probe that names no revision yet";

  auto list = post("tools/list", "{" + meta + "}", "tools/list", std::nullopt, "2026-07-28");
  ASSERT_EQ(list.status, 200u) << list.body;
  auto listed = parse_json_strict(list.body).value()["result"];
  EXPECT_EQ(listed["resultType"], "complete");
  EXPECT_EQ(listed["cacheScope"], "private");
  EXPECT_EQ(listed["tools"][0]["annotations"]["readOnlyHint"], true);

  auto called = post("tools/call", R"({"name":"read_file","arguments":{},)" + meta + "}",
                     "tools/call", "read_file");
  ASSERT_EQ(called.status, 200u) << called.body;
  EXPECT_EQ(parse_json_strict(called.body).value()["result"]["resultType"], "complete");
  EXPECT_EQ(called.header("Mcp-Session-Id"), "");

  auto pinged = post("ping", "{" + meta + "}", "ping", std::nullopt);
  EXPECT_EQ(parse_json_strict(pinged.body).value()["result"]["resultType"], "complete");

  struct Refusal {
    const char* label;
    std::string method, params;
    std::optional<std::string> method_header, name_header, version_header;
    const char* code;
  } refusals[] = {
      {"no Mcp-Method", "tools/list", "{" + meta + "}", std::nullopt, std::nullopt, std::nullopt,
       "-32020"},
      {"another Mcp-Method", "tools/call", R"({"name":"read_file",)" + meta + "}", "tools/list",
       "read_file", std::nullopt, "-32020"},
      {"no Mcp-Name", "tools/call", R"({"name":"read_file",)" + meta + "}", "tools/call",
       std::nullopt, std::nullopt, "-32020"},
      {"another Mcp-Name", "tools/call", R"({"name":"shell_exec",)" + meta + "}", "tools/call",
       "read_file", std::nullopt, "-32020"},
      {"resources/read without Mcp-Name", "resources/read", R"({"uri":"file:///a",)" + meta + "}",
       "resources/read", std::nullopt, std::nullopt, "-32020"},
      {"prompts/get with another Mcp-Name", "prompts/get", R"({"name":"p",)" + meta + "}",
       "prompts/get", "q", std::nullopt, "-32020"},
      {"another MCP-Protocol-Version", "tools/list", "{" + meta + "}", "tools/list", std::nullopt,
       "2025-11-25", "-32020"},
      {"a revision it does not speak", "tools/list",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01"}})", "tools/list",
       std::nullopt, std::nullopt, "-32022"},
      {"a session revision without a session", "tools/list",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}})", "tools/list",
       std::nullopt, std::nullopt, "-32022"},
  };
  for (const auto& r : refusals) {
    auto res = post(r.method, r.params, r.method_header, r.name_header, r.version_header);
    EXPECT_EQ(res.status, 400u) << r.label;
    auto error = parse_json_strict(res.body).value()["error"];
    EXPECT_EQ(std::to_string(error["code"].get<int>()), r.code) << r.label;
    if (std::string(r.code) == "-32022") {
      EXPECT_EQ(error["data"]["supported"].size(), 5u) << r.label;
      EXPECT_TRUE(error["data"]["requested"].is_string()) << r.label;
    }
  }
  EXPECT_TRUE(link->frames.empty()) << "no refused request reaches the device";
  router.detach("alice", link.get());
}

// DELETE ends a session for good: the same id is then 404 like a forged one.
TEST_F(RoutesTest, DeleteEndsASessionForGood) {
  auto del = [&](const std::string& session) {
    return call("DELETE", "alice.localhost", "/mcp", {}, {}, session).value();
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string first = ids.mint("alice", Revision::r2025_11_25, wall).value();
  EXPECT_EQ(del(first).status, 200u);
  EXPECT_TRUE(revocations->revoked(first, wall));
  EXPECT_EQ(call("POST", "alice.localhost", "/mcp", ping, {}, first)->status, 404u);
  EXPECT_EQ(del(first).status, 404u) << "ended already";
  EXPECT_EQ(del(ids.mint("bob", Revision::r2025_11_25, wall).value()).status, 404u)
      << "another endpoint's id";
}

TEST_F(RoutesTest, RegistrationIsLimitedPerAddressAndChecksItsBody) {
  auto bad = call("POST", "localhost", "/auth/register", R"({"deviceId":7})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  auto ok = call("POST", "localhost", "/auth/register", R"({"deviceId":"d-1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
  auto answer = parse_json_strict(ok->body).value();
  EXPECT_TRUE(answer["username"].is_string());
  EXPECT_TRUE(answer["token"].is_string());
  EXPECT_EQ(answer["plan"], "free");
  auto limited = call("POST", "localhost", "/auth/register", R"({"deviceId":"d-2"})");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429u);
  EXPECT_EQ(registry.registered, std::vector<std::string>{"d-1"});
}

// Refused before the rate limits count it: the device's next try, on a node that can store it,
// is not slowed down by this one.
TEST_F(RoutesTest, ANodeCutOffFromTheClusterRegistersNobody) {
  std::atomic<bool> cut_off{true};
  ctx.cut_off = &cut_off;
  for (int i = 0; i < 3; ++i) {
    auto refused = call("POST", "localhost", "/auth/register", R"({"deviceId":"d-1"})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503u);
    EXPECT_EQ(refused->body, R"({"error":"this relay node cannot reach the cluster"})");
  }
  EXPECT_TRUE(registry.registered.empty());
  cut_off = false;
  auto ok = call("POST", "localhost", "/auth/register", R"({"deviceId":"d-1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
}

TEST_F(RoutesTest, AccountCookieIsAShortServerSessionForAnExistingTokenOnly) {
  const std::string expired_page = "This link is not valid or has expired.";
  auto redirect = call("GET", "localhost", "/account?token=alice-token");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 303u);
  EXPECT_EQ(redirect->header("Location"), "/account");
  std::string cookie(redirect->header("Set-Cookie"));
  EXPECT_EQ(cookie.find("alice-token"), std::string::npos) << "the token never travels again";
  ASSERT_EQ(cookie.find("corvane_account="), 0u) << cookie;
  std::string value = cookie.substr(16, cookie.find(';') - 16);
  EXPECT_EQ(value.size(), 32u);
  EXPECT_NE(cookie.find("; Max-Age=600; Path=/account; Secure; HttpOnly; SameSite=Strict"),
            std::string::npos);

  auto page = call("GET", "localhost", "/account", {}, "a=b; corvane_account=" + value);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<code>alice</code>"), std::string::npos);
  EXPECT_NE(page->body.find("https://alice.localhost:8443/mcp"), std::string::npos);

  struct Case {
    const char* target;
    std::string cookie;
    TimePoint at;
  } refused[] = {
      {"/account", "corvane_account=alice-token", now},  // the token itself is no cookie
      {"/account", "corvane_account=" + value, now + minutes(10)},
      {"/account", "corvane_account=" + std::string(32, '0'), now},
      {"/account", "", now},
  };
  for (const auto& c : refused) {
    now = c.at;
    auto res = call("GET", "localhost", c.target, {}, c.cookie);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    EXPECT_NE(res->body.find(expired_page), std::string::npos) << c.cookie;
    EXPECT_EQ(res->body.find("alice"), std::string::npos) << c.cookie;
  }
  // A token-shaped value that is no token gets no session at all.
  auto unknown =
      call("GET", "localhost", "/account?token=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 303u);
  EXPECT_EQ(unknown->header("Set-Cookie"), "");
}

TEST_F(RoutesTest, ALoginCodeOpensTheAccountPageOnceWithinItsMinute) {
  auto code = session_calls::issue_code(sessions, "alice", now).value();
  auto redirect = call("GET", "localhost", "/account?code=" + code);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 303u);
  EXPECT_EQ(redirect->header("Location"), "/account");
  std::string cookie(redirect->header("Set-Cookie"));
  ASSERT_EQ(cookie.find("corvane_account="), 0u) << cookie;
  EXPECT_EQ(cookie.find(code), std::string::npos);
  EXPECT_NE(cookie.find("; Max-Age=600; Path=/account; Secure; HttpOnly; SameSite=Strict"),
            std::string::npos);
  std::string value = cookie.substr(16, cookie.find(';') - 16);
  auto page = call("GET", "localhost", "/account", {}, "corvane_account=" + value);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<code>alice</code>"), std::string::npos);

  // Spent, too late, a wrong one, the device token in its place: the same redirect, no
  // session.
  auto late = session_calls::issue_code(sessions, "alice", now).value();
  struct Case {
    std::string target;
    TimePoint at;
  } refused[] = {
      {"/account?code=" + code, now},
      {"/account?code=" + late, now + seconds(60)},
      {"/account?code=" + code.substr(1), now},
      {"/account?code=alice-token", now},
      {"/account?code=", now},
  };
  for (const auto& c : refused) {
    now = c.at;
    auto res = call("GET", "localhost", c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303u) << c.target;
    EXPECT_EQ(res->header("Location"), "/account");
    EXPECT_EQ(res->header("Set-Cookie"), "") << c.target;
  }
}

TEST(RelayClientAddress, IPv6CountsByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(c.address), c.key) << c.address;
}

TEST_F(RoutesTest, RegistrationsAreLimitedPerSlash64AndInTotal) {
  RateLimiter global{4, 1, 1};
  ctx.register_global = &global;
  auto from = [&](const char* client) {
    auto res = call("POST", "localhost", "/auth/register", R"({"deviceId":"d"})", {}, {}, client);
    return res ? res->status : 0u;
  };
  EXPECT_EQ(from("2001:db8:0:1::1"), 200u);
  EXPECT_EQ(from("2001:db8:0:1::2"), 200u);
  EXPECT_EQ(from("2001:db8:0:1:ffff:ffff:ffff:ffff"), 429u) << "the same /64";
  EXPECT_EQ(from("2001:db8:0:2::1"), 200u);
  EXPECT_EQ(from("192.0.2.50"), 200u);
  auto limited =
      call("POST", "localhost", "/auth/register", R"({"deviceId":"d"})", {}, {}, "192.0.2.51");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429u) << "all addresses together";
  EXPECT_EQ(limited->body, R"({"error":"too many registrations right now"})");
  EXPECT_EQ(registry.registered.size(), 4u);
}

TEST_F(RoutesTest, BodyLimitsFollowTheRoute) {
  ctx.max_mcp_body = 1000;
  EXPECT_EQ(plan_body(ctx, "alice.localhost", "/mcp", false).body_limit, 1000u);
  EXPECT_EQ(plan_body(ctx, "localhost", "/auth/register", false).body_limit, 4096u);
  EXPECT_EQ(plan_body(ctx, "localhost", "/account?token=x", false).body_limit, 65536u);
  EXPECT_TRUE(plan_body(ctx, "localhost", "/ws?token=x", true).device_upgrade);
  EXPECT_FALSE(plan_body(ctx, "alice.localhost", "/ws?token=x", true).device_upgrade);
  EXPECT_FALSE(plan_body(ctx, "localhost", "/ws?token=x", false).device_upgrade);
}

TEST_F(RoutesTest, DeviceUpgradeNeedsAKnownToken) {
  const auto device_for = [&](std::string_view target) {
    std::optional<std::optional<std::string>> found;
    find_device(ctx, target, [&](std::optional<std::string> username) { found = username; });
    EXPECT_TRUE(found.has_value()) << "this registry answers at once";
    return found.value_or(std::nullopt);
  };
  EXPECT_EQ(device_for("/ws?token=alice-token"), "alice");
  EXPECT_EQ(device_for("/ws?token=other"), std::nullopt);
  EXPECT_EQ(device_for("/ws"), std::nullopt);
}

}  // namespace
}  // namespace corvane::relay
