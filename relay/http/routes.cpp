#include "relay/http/routes.h"

#include <array>
#include <memory>

#include "common/json.h"
#include "relay/auth/oauth_routes.h"
#include "relay/http/client_address.h"
#include "relay/http/rate_limit.h"
#include "relay/mcp/endpoint_guard.h"
#include "relay/mcp/mcp_endpoint.h"
#include "relay/mcp/mcp_messages.h"
#include "relay/ops/counters.h"
#include "relay/ops/log.h"
#include "relay/storage/account_sessions.h"
#include "relay/storage/device_registry.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

constexpr std::string_view kAccountCookie = "corvane_account";

HttpResponse make_response(unsigned status, std::string_view type, std::string body) {
  HttpResponse res;
  res.status = status;
  res.content_type = std::string(type);
  res.body = std::move(body);
  return res;
}

}  // namespace

std::string html_page(std::string_view title, std::string_view body_html) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>";
  out += html_escape(title);
  out +=
      "</title><style>body{font-family:sans-serif;max-width:40em;margin:2em auto;padding:0 1em;"
      "line-height:1.5}code{background:#eee;padding:0 .2em;word-break:break-all}</style>"
      "</head><body>";
  out += body_html;
  out += "</body></html>\n";
  return out;
}

HttpResponse html_response(unsigned status, std::string page) {
  HttpResponse res = make_response(status, "text/html; charset=utf-8", std::move(page));
  res.set("Content-Security-Policy",
          "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  res.set("Referrer-Policy", "no-referrer");
  return res;
}

namespace {

HttpResponse too_many(std::string_view retry_after, HttpResponse res) {
  res.set("Retry-After", std::string(retry_after));
  return res;
}

// --- site pages (the relay's own host) ----------------------------------------------------------

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route table fixes the signature
void help_page(const RouteContext& ctx, HttpRequest&, Respond respond) {
  std::string h = html_escape(ctx.display_host);
  std::string body =
      "<h1>Corvane relay</h1>"
      "<p>This relay connects AI assistants to computers running the Corvane desktop agent. "
      "The agent registers itself here and keeps one connection open; your AI client talks to "
      "your computer through your personal endpoint:</p>"
      "<p><code>https://&lt;your user name&gt;." +
      h +
      "/mcp</code></p>"
      "<p>The agent's window shows the exact address. Treat it like a password: anyone who "
      "knows it can reach the tools you have allowed.</p>"
      "<p>MCP clients connect with the Streamable HTTP transport; no sign-in is needed.</p>";
  respond(html_response(200, html_page("Corvane relay", body)));
}

void register_device(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  // A node that cannot reach the others cannot store a registration with quorum: the device
  // tries again, through the load balancer to another node.
  if (ctx.cut_off->load(std::memory_order_relaxed)) {
    respond(json_response(503, "{\"error\":\"this relay node cannot reach the cluster\"}"));
    return;
  }
  if (!ctx.register_limit->take(address_key(req.client), req.received)) {
    respond(too_many(
        "60", json_response(429, "{\"error\":\"too many registrations from this address\"}")));
    return;
  }
  // Many addresses together are bounded too: an attacker can then slow down registrations for
  // everyone, but not exhaust the relay.
  if (!ctx.register_global->take("", req.received)) {
    respond(too_many("10", json_response(429, "{\"error\":\"too many registrations right now\"}")));
    return;
  }
  auto body = parse_json_strict(req.body);
  bool valid = body && body->is_object() && body->size() == 1 && body->contains("deviceId") &&
               (*body)["deviceId"].is_string();
  std::string device_id = valid ? (*body)["deviceId"].get<std::string>() : std::string();
  if (!valid || device_id.empty() || device_id.size() > 128) {
    respond(json_response(400, "{\"error\":\"expected {\\\"deviceId\\\": string}\"}"));
    return;
  }
  ctx.registry->register_device(
      std::move(device_id),
      [counters = ctx.counters, respond = std::move(respond)](Result<NewRegistration> made) {
        if (!made) {
          log_line("cannot store a registration: " + made.error());
          respond(json_response(500, "{\"error\":\"the registration could not be stored\"}"));
          return;
        }
        if (counters != nullptr) RelayCounters::add(&counters->registrations);
        Json answer{{"username", made->username}, {"token", made->token}, {"plan", made->plan}};
        respond(json_response(200, dump_compact(answer)));
      });
}

// The answer to an account link: the address bar loses the link at once (history, Referer),
// and only a user that was found gets a session, whose random identifier the cookie carries.
void start_account_session(const RouteContext& ctx, std::optional<std::string> username,
                           TimePoint now, Respond respond) {
  HttpResponse res =
      html_response(303, html_page("Corvane account", "<p><a href=\"/account\">Continue</a></p>"));
  res.set("Location", "/account");
  if (!username) {
    respond(std::move(res));
    return;
  }
  ctx.sessions->create(
      *username, now,
      [res = std::move(res), respond = std::move(respond)](Result<std::string> session) mutable {
        if (session) {
          res.set("Set-Cookie", std::string(kAccountCookie) + "=" + *session +
                                    "; Max-Age=600; Path=/account; Secure; HttpOnly; "
                                    "SameSite=Strict");
        }
        respond(std::move(res));
      });
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route table fixes the signature
void account_page(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  // A one-time code from the device connection: the device token never reaches the browser.
  if (auto code = query_param(req.target, "code")) {
    // ctx outlives every request (the server's own); the code may be read on another thread.
    ctx.sessions->redeem_login_code(
        *code, req.received,
        [ctx = &ctx, now = req.received,
         respond = std::move(respond)](std::optional<std::string> username) mutable {
          start_account_session(*ctx, std::move(username), now, std::move(respond));
        });
    return;
  }
  // The device token itself, from agents that do not ask for codes.
  if (auto token = query_param(req.target, "token")) {
    std::optional<std::string> username;
    if (auto r = ctx.registry->find_by_token(*token)) username = r->username;
    start_account_session(ctx, std::move(username), req.received, std::move(respond));
    return;
  }
  auto show = [ctx = &ctx, respond = std::move(respond)](std::optional<std::string> username) {
    std::optional<Registration> r;
    if (username) r = ctx->registry->find_by_username(*username);
    if (!r) {
      respond(html_response(200, html_page("Corvane account",
                                           "<h1>Corvane account</h1><p>This link is not valid or "
                                           "has expired. Open the account page again from the "
                                           "Corvane window.</p>")));
      return;
    }
    std::string body = "<h1>Corvane account</h1><dl><dt>User name</dt><dd><code>" +
                       html_escape(r->username) + "</code></dd><dt>Plan</dt><dd>" +
                       html_escape(r->plan) + "</dd><dt>MCP endpoint</dt><dd><code>" +
                       html_escape(ctx->endpoint_for(r->username)) + "</code></dd></dl>";
    respond(html_response(200, html_page("Corvane account", body)));
  };
  auto cookie = cookie_value(req.cookie, kAccountCookie);
  if (!cookie) {
    show(std::nullopt);
    return;
  }
  // ctx outlives every request (the server's own); the session may be found on another thread.
  ctx.sessions->user_of(*cookie, req.received, std::move(show));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route table fixes the signature
void websocket_only(const RouteContext&, HttpRequest&, Respond respond) {
  HttpResponse res = text_response(426, "WebSocket upgrade required");
  res.set("Upgrade", "websocket");
  respond(std::move(res));
}

// --- the table ------------------------------------------------------------------------------

using Handler = void (*)(const RouteContext&, HttpRequest&, Respond);

struct Method {
  std::string_view name;
  Handler handler;
};

// One row per path; a method not listed gets 405 with the listed ones in Allow.
struct Route {
  std::string_view path;
  std::array<Method, 3> methods;
};

constexpr std::array<Route, 3> kSiteRoutes = {{
    {"/", {{{"GET", help_page}, {"HEAD", help_page}}}},
    {"/auth/register", {{{"POST", register_device}}}},
    {"/account", {{{"GET", account_page}}}},
}};

constexpr std::array<Route, 1> kEndpointRoutes = {{
    {"/mcp", {{{"POST", mcp_post}, {"DELETE", mcp_delete}, {"OPTIONS", mcp_options}}}},
}};

template <std::size_t N>
void dispatch(const std::array<Route, N>& routes, const RouteContext& ctx, HttpRequest& req,
              std::string_view path, Respond& respond) {
  for (const Route& route : routes) {
    if (route.path != path) continue;
    std::string allow;
    for (const Method& m : route.methods) {
      if (m.handler == nullptr) continue;
      if (m.name == req.method) {
        m.handler(ctx, req, std::move(respond));
        return;
      }
      if (!allow.empty()) allow += ", ";
      allow += m.name;
    }
    HttpResponse res = text_response(405, "Method not allowed");
    res.set("Allow", std::move(allow));
    respond(std::move(res));
    return;
  }
  respond(text_response(404, "Not found"));
}

}  // namespace

std::string RouteContext::endpoint_for(std::string_view username) const {
  return "https://" + std::string(username) + "." + display_host + "/mcp";
}

HttpResponse text_response(unsigned status, std::string_view text) {
  return make_response(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

HttpResponse json_response(unsigned status, std::string body) {
  return make_response(status, "application/json", std::move(body));
}

std::string user_label(std::string_view host, std::string_view relay_host) {
  if (host.size() <= relay_host.size() + 1 || !host.ends_with(relay_host) ||
      host[host.size() - relay_host.size() - 1] != '.') {
    return {};
  }
  return std::string(host.substr(0, host.size() - relay_host.size() - 1));
}

BodyPlan plan_body(const RouteContext& ctx, std::string_view host_header, std::string_view target,
                   bool websocket_upgrade) {
  std::string host = normalize_host(host_header);
  std::string_view path = target_path(target);
  if (host == ctx.host) {
    if (path == "/ws" && websocket_upgrade) return BodyPlan{true, 0};
    if (path == "/auth/register") return BodyPlan{false, kRegisterBodyLimit};
    return BodyPlan{false, kSmallBodyLimit};
  }
  if (path == "/mcp") return BodyPlan{false, ctx.max_mcp_body};
  return BodyPlan{false, kSmallBodyLimit};
}

void find_device(const RouteContext& ctx, std::string_view target,
                 std::function<void(std::optional<std::string>)> done) {
  auto token = query_param(target, "token");
  if (!token) {
    done(std::nullopt);
    return;
  }
  ctx.registry->find_device_token(*token, [done = std::move(done)](std::optional<Registration> r) {
    done(r ? std::optional<std::string>(std::move(r->username)) : std::nullopt);
  });
}

std::optional<std::string> unknown_endpoint(const RouteContext& ctx, const HttpRequest& request) {
  std::string host = normalize_host(request.host);
  if (host.empty() || host == ctx.host) return std::nullopt;
  std::string label = user_label(host, ctx.host);
  if (label.empty() || label.find('.') != std::string::npos) return std::nullopt;
  if (ctx.miss_limit->exhausted(address_key(request.client), request.received)) {
    return std::nullopt;
  }
  if (ctx.registry->find_by_username(label)) return std::nullopt;
  return label;
}

void look_for_endpoint(const RouteContext& ctx, const std::string& username,
                       std::function<void()> done) {
  ctx.registry->find_device_name(
      username, [done = std::move(done)](const std::optional<Registration>&) { done(); });
}

void handle_request(const RouteContext& ctx, HttpRequest request, Respond respond) {
  std::string host = normalize_host(request.host);
  std::string path(target_path(request.target));
  if (request.host_headers > 1) {
    respond(text_response(400, "More than one Host header"));
    return;
  }
  if (host.empty()) {
    respond(text_response(400, "Missing Host header"));
    return;
  }
  // The connection's TLS name and the request's Host name the same endpoint (or both the
  // relay itself): a client never reaches one user's endpoint over another's connection.
  auto misdirected = [&](std::string_view label) {
    return request.tls_server_name &&
           user_label(normalize_host(*request.tls_server_name), ctx.host) != label;
  };
  if (host == ctx.host) {
    if (misdirected("")) {
      respond(text_response(421, "Misdirected request"));
      return;
    }
    if (path == "/ws") {
      websocket_only(ctx, request, std::move(respond));
      return;
    }
    dispatch(kSiteRoutes, ctx, request, path, respond);
    return;
  }
  std::string label = user_label(host, ctx.host);
  if (label.empty() || label.find('.') != std::string::npos) {
    respond(text_response(404, "Unknown host"));
    return;
  }
  // A client that keeps probing unknown names is slowed down for every name, known or not, so
  // that the difference between 404 and 429 tells it nothing.
  std::string client_key = address_key(request.client);
  if (ctx.miss_limit->exhausted(client_key, request.received)) {
    respond(too_many("60", text_response(429, "Too many requests")));
    return;
  }
  if (!ctx.registry->find_by_username(label)) {
    ctx.miss_limit->take(client_key, request.received);
    respond(text_response(404, "Unknown endpoint"));
    return;
  }
  if (misdirected(label)) {
    respond(text_response(421, "Misdirected request"));
    return;
  }
  request.username = std::move(label);
  // Without sign-in, discovery (/.well-known/…) falls through to 404 like every other unknown
  // path, so that clients proceed without authorisation.
  if (signin_route(ctx, request, path, respond)) return;
  if (path == "/mcp" && request.method != "OPTIONS") {
    if (auto refused = refuse_endpoint_request(ctx, request)) {
      respond(std::move(*refused));
      return;
    }
    if (request.origin) {
      // A listed origin's page may read the answer.
      respond = [ctx = &ctx, origin = *request.origin,
                 respond = std::move(respond)](HttpResponse res) {
        allow_listed_origin(*ctx, origin, res);
        respond(std::move(res));
      };
      if (request.long_answer) {
        HttpResponse allowed;
        allow_listed_origin(ctx, *request.origin, allowed);
        for (auto& [name, value] : allowed.headers)
          request.long_answer->add_header(std::move(name), std::move(value));
      }
    }
    if (auto refused = check_bearer(ctx, request)) {
      respond(std::move(*refused));
      return;
    }
  }
  dispatch(kEndpointRoutes, ctx, request, path, respond);
}

}  // namespace corvane::relay
