#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/devices/timing.h"
#include "relay/http/http_message.h"
#include "relay/http/rate_limit.h"
#include "relay/ops/counters.h"

namespace corvane::relay {

class DeviceRegistry;
class RequestRouter;
class AccountSessionStore;
struct SignIn;
class SessionIds;
class SessionRevocations;
class TaskTable;

// Never set: the node is never cut off (a single machine).
inline const std::atomic<bool> kNeverCutOff{false};
// No sign-in: every endpoint is reached with its address alone.
extern const SignIn kNoSignIn;

// What the route handlers may use. Handlers move no bytes themselves: they read the request,
// consult these interfaces and answer through Respond. Every member is safe to use from any io
// thread at once. No pointer is null once the server has wired it: what a deployment leaves off
// (a global registration limit, timings, a cluster) is a stand-in that does nothing, so that
// handlers never test for one.
struct RouteContext {
  std::string host;          // the relay's own host name, normalised
  std::string display_host;  // host, with ":port" unless the public port is 443
  std::size_t max_mcp_body = 16u << 20;
  // Origins (normalize_origin) whose web pages may use the endpoints besides their own.
  std::vector<std::string> allowed_origins;
  DeviceRegistry* registry = nullptr;
  RequestRouter* router = nullptr;
  AccountSessionStore* sessions = nullptr;  // the account page's sessions
  const SessionIds* session_ids = nullptr;
  SessionRevocations* revocations = nullptr;
  // The time MCP session ids are signed and checked with; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  RateLimiter* register_limit = nullptr;  // registrations per client address (address_key)
  RateLimiter* register_global = &RateLimiter::unlimited();  // registrations from all addresses
  RateLimiter* miss_limit = nullptr;                         // unknown endpoints per address
  RequestTimings* timings = &RequestTimings::off();
  RelayCounters* counters = &RelayCounters::discarded();
  // Set while this node of a cluster cannot reach the others: MCP requests and device
  // sessions are refused with 503.
  const std::atomic<bool>* cut_off = &kNeverCutOff;
  // Sign-in of AI clients.
  const SignIn* signin = &kNoSignIn;
  // Runs a task after a delay, on any thread (a cluster node's: a request refused because its
  // device is leaving a stopping node goes again). Empty: such requests are answered "device
  // is offline" at once.
  std::function<void(Duration, std::function<void()>)> run_later;
  // Whether the device is leaving another node that stops (a cluster's MovingDevices); empty:
  // never.
  std::function<bool(const std::string&)> moving;
  // The tool calls that clients run as tasks. A task lives in the memory of the node that made
  // it, so a cluster, whose balancer sends a client's next request to any node, offers none.
  TaskTable* tasks = nullptr;
  bool offers_tasks = true;

  std::string endpoint_for(std::string_view username) const;
};

inline constexpr std::size_t kSmallBodyLimit = std::size_t{64} * 1024;
inline constexpr std::size_t kRegisterBodyLimit = std::size_t{4} * 1024;

// Which body the HTTP session may read for a request, known from the header alone: the device
// upgrade, or a body limit in bytes.
struct BodyPlan {
  bool device_upgrade = false;
  std::size_t body_limit = 0;
};
BodyPlan plan_body(const RouteContext& ctx, std::string_view host_header, std::string_view target,
                   bool websocket_upgrade);

// The user name of the device whose token is in the target of a WebSocket upgrade
// ("/ws?token=…"), or nullopt when the token is missing or unknown; answered through done
// (exactly once, possibly later on another thread): a registry shared by several machines may
// have to ask for a token registered a moment ago elsewhere.
void find_device(const RouteContext& ctx, std::string_view target,
                 std::function<void(std::optional<std::string>)> done);

// The user name of the endpoint a request is for when the registry does not know it now: a
// registry that mirrors a store shared by several machines may yet find it there
// (DeviceRegistry::find_device_name; registered a moment ago elsewhere) before the request is
// handled. Nothing for every other request, and for a client that the unknown-endpoint limit
// already slows down.
std::optional<std::string> unknown_endpoint(const RouteContext& ctx, const HttpRequest& request);
// Asks the registry for that endpoint; done is called exactly once, possibly later on another
// thread, once it has looked.
void look_for_endpoint(const RouteContext& ctx, const std::string& username,
                       std::function<void()> done);

// Answers one request: finds the route for its host, path and method and runs its handler.
// respond is called exactly once, possibly before handle_request returns, possibly later from
// another thread (a device's answer).
void handle_request(const RouteContext& ctx, HttpRequest request, Respond respond);

// Plain responses shared by the HTTP session and the routes.
HttpResponse text_response(unsigned status, std::string_view text);
HttpResponse json_response(unsigned status, std::string body);
// A whole page (the relay's style, no script) and its response with the pages' headers.
std::string html_page(std::string_view title, std::string_view body_html);
HttpResponse html_response(unsigned status, std::string page);

// The user name when host (normalised) is <label>.<relay host>; empty otherwise.
std::string user_label(std::string_view host, std::string_view relay_host);

}  // namespace corvane::relay
