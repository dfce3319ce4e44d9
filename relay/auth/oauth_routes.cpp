#include "relay/auth/oauth_routes.h"

#include <memory>

#include "common/json.h"
#include "relay/auth/oauth_text.h"
#include "relay/http/client_address.h"
#include "relay/http/rate_limit.h"
#include "relay/http/routes.h"
#include "relay/ops/log.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

constexpr std::string_view kResourceMetadataPath = "/.well-known/oauth-protected-resource";
constexpr std::string_view kServerMetadataPath = "/.well-known/oauth-authorization-server";
constexpr std::string_view kOpenIdPath = "/.well-known/openid-configuration";
constexpr std::string_view kRegisterPath = "/oauth/register";
constexpr std::string_view kAuthorizePath = "/oauth/authorize";
constexpr std::string_view kWaitPath = "/oauth/authorize/wait";
constexpr std::string_view kTokenPath = "/oauth/token";

// The JSON endpoints carry no cookie and answer any page's script (browser-based clients such
// as the Inspector), as RFC 8414 and 7591 servers commonly do.
HttpResponse open_json(unsigned status, std::string body) {
  HttpResponse res = json_response(status, std::move(body));
  res.set("Access-Control-Allow-Origin", "*");
  return res;
}

HttpResponse oauth_error(unsigned status, std::string_view error, std::string_view description) {
  return open_json(status,
                   dump_compact(Json{{"error", error}, {"error_description", description}}));
}

HttpResponse preflight() {
  HttpResponse res;
  res.status = 204;
  res.set("Access-Control-Allow-Origin", "*");
  res.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set("Access-Control-Allow-Headers", "Content-Type, Authorization, MCP-Protocol-Version");
  res.set("Access-Control-Max-Age", "600");
  return res;
}

UnixSeconds wall_now(const SignIn& s) {
  if (s.wall_clock) return s.wall_clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string resource_metadata_url(const RouteContext& ctx, std::string_view username) {
  return issuer_for(ctx, username) + std::string(kResourceMetadataPath) + "/mcp";
}

HttpResponse page(unsigned status, std::string_view heading, std::string_view text_html,
                  std::string_view head_extra = {}) {
  std::string body = "<h1>" + html_escape(heading) + "</h1>" + std::string(text_html);
  std::string html = html_page("Corvane sign-in", body);
  if (!head_extra.empty()) {
    auto at = html.find("<title>");
    html.insert(at, head_extra);
  }
  return html_response(status, std::move(html));
}

HttpResponse redirect(std::string location) {
  HttpResponse res =
      html_response(303, html_page("Corvane sign-in", "<p>Continue in your AI client.</p>"));
  res.set("Location", std::move(location));
  return res;
}

// A resource (RFC 8707) other than this endpoint; none named is this endpoint.
bool names_another_resource(const RouteContext& ctx, const HttpRequest& req, const FormFields& f) {
  const std::string* resource = f.find("resource");
  return resource != nullptr && *resource != ctx.endpoint_for(req.username);
}

// --- discovery -----------------------------------------------------------------------------

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route signature
void resource_metadata(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  Json doc{{"resource", ctx.endpoint_for(req.username)},
           {"authorization_servers", Json::array({issuer_for(ctx, req.username)})},
           {"bearer_methods_supported", Json::array({"header"})},
           {"resource_name", "Corvane"}};
  respond(open_json(200, dump_compact(doc)));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route signature
void server_metadata(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  std::string issuer = issuer_for(ctx, req.username);
  Json doc{{"issuer", issuer},
           {"authorization_endpoint", issuer + std::string(kAuthorizePath)},
           {"token_endpoint", issuer + std::string(kTokenPath)},
           {"registration_endpoint", issuer + std::string(kRegisterPath)},
           {"response_types_supported", Json::array({"code"})},
           {"response_modes_supported", Json::array({"query"})},
           {"grant_types_supported", Json::array({"authorization_code", "refresh_token"})},
           {"code_challenge_methods_supported", Json::array({"S256"})},
           {"token_endpoint_auth_methods_supported", Json::array({"none"})},
           {"client_id_metadata_document_supported", ctx.signin->documents != nullptr},
           {"authorization_response_iss_parameter_supported", true}};
  respond(open_json(200, dump_compact(doc)));
}

// --- dynamic registration (RFC 7591) -------------------------------------------------------

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route signature
void register_client(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  const SignIn& s = *ctx.signin;
  if (!s.register_limit->take(address_key(req.client), req.received)) {
    HttpResponse res =
        oauth_error(429, "invalid_request", "too many registrations from this address");
    res.set("Retry-After", "60");
    respond(std::move(res));
    return;
  }
  auto parsed = parse_client_metadata(req.body, MetadataSource::registration);
  if (auto* error = std::get_if<MetadataError>(&parsed)) {
    respond(oauth_error(400, error->error, error->description));
    return;
  }
  auto id = random_token();
  if (!id) {
    respond(oauth_error(500, "server_error", "no client identifier could be made"));
    return;
  }
  StoredClient client{*id, req.username, std::get<ClientMetadata>(std::move(parsed))};
  UnixSeconds now = wall_now(s);
  if (auto added = s.grants->add_client(client, now); !added) {
    log_line("cannot store a client registration: " + added.error());
    respond(oauth_error(500, "server_error", "the registration could not be stored"));
    return;
  }
  Json answer{{"client_id", client.client_id},
              {"client_id_issued_at", now},
              {"redirect_uris", client.metadata.redirect_uris},
              {"grant_types", Json::array({"authorization_code", "refresh_token"})},
              {"response_types", Json::array({"code"})},
              {"token_endpoint_auth_method", "none"}};
  if (!client.metadata.client_name.empty()) answer["client_name"] = client.metadata.client_name;
  if (!client.metadata.client_uri.empty()) answer["client_uri"] = client.metadata.client_uri;
  respond(open_json(201, dump_compact(answer)));
}

// --- authorization -------------------------------------------------------------------------

// The client as the owner is told about it.
struct KnownClient {
  std::string name;
  std::string site;
  std::vector<std::string> redirect_uris;
};

KnownClient describe(std::string_view client_id, const ClientMetadata& m) {
  KnownClient c;
  c.site = uri_site(!m.client_uri.empty() ? std::string_view(m.client_uri) : client_id);
  if (c.site.empty() && !m.redirect_uris.empty()) c.site = uri_site(m.redirect_uris.front());
  c.name = !m.client_name.empty() ? m.client_name : (c.site.empty() ? "An AI client" : c.site);
  c.redirect_uris = m.redirect_uris;
  return c;
}

HttpResponse bad_request_page(std::string_view why) {
  return page(400, "This sign-in cannot go on",
              "<p>" + html_escape(why) +
                  "</p><p>Nothing was shared. Start the connection again from your AI client.</p>");
}

std::string waiting_url(std::string_view id) {
  return std::string(kWaitPath) + "?request=" + form_encode(id);
}

HttpResponse waiting_page(const PendingApprovals::Entry& e, std::string_view id) {
  std::string refresh =
      "<meta http-equiv=\"refresh\" content=\"2;url=" + html_escape(waiting_url(id)) + "\">";
  std::string site =
      e.grant.client_site.empty() ? std::string() : " (" + html_escape(e.grant.client_site) + ")";
  return page(200, "Approve on your computer",
              "<p><strong>" + html_escape(e.grant.client_name) + "</strong>" + site +
                  " asks to use the tools you allowed on your computer.</p>"
                  "<p>Corvane on your computer now shows a question with this code:</p>"
                  "<p style=\"font-size:2em;letter-spacing:.1em\"><code>" +
                  html_escape(e.short_code) +
                  "</code></p><p>Choose \"Allow\" there only if the code is the same. This page "
                  "goes on by itself once you have answered.</p>",
              refresh);
}

// Why nobody can be asked, and what the owner can do about it.
HttpResponse cannot_ask_page(PendingApprovals::State state) {
  if (state == PendingApprovals::State::unsupported) {
    return page(503, "Your computer cannot approve sign-ins",
                "<p>The Corvane app on your computer is too old to approve AI clients. Update "
                "Corvane on your computer, then connect your AI client again.</p>");
  }
  return page(503, "Your computer is not connected",
              "<p>Sign-ins are approved on your computer, and it is not connected to the relay "
              "right now. Start Corvane on your computer (or wake it up), wait until its window "
              "says it is connected, then connect your AI client again.</p>");
}

void ask_owner(const RouteContext& ctx, HttpRequest& req, CodeGrant grant, std::string state,
               const Respond& respond) {
  const SignIn& s = *ctx.signin;
  // A question already open, or many in a short time, stops here: only the page hears of it.
  if (s.authorize_limit->exhausted(req.username, req.received)) {
    respond(page(429, "Too many sign-ins",
                 "<p>Your computer was asked to approve AI clients several times in the last "
                 "hour. Wait a while, then connect your AI client again.</p>"));
    return;
  }
  auto random = random_bytes(6);
  if (!random) {
    respond(page(500, "This sign-in cannot go on", "<p>The relay cannot make a code.</p>"));
    return;
  }
  PendingApprovals::Entry entry;
  entry.grant = std::move(grant);
  entry.state = std::move(state);
  entry.short_code = make_short_code(*random);
  auto id = s.pending->open(entry, req.received);
  if (!id) {
    respond(page(429, "Another sign-in is waiting",
                 "<p>Your computer is already asking you about an AI client. Answer that "
                 "question first (or wait five minutes), then connect your AI client again.</p>"));
    return;
  }
  if (s.approver == nullptr) {
    s.pending->answer(*id, ApprovalAnswer::unsupported);
  } else {
    ApprovalQuestion q{entry.grant.username, entry.grant.client_name, entry.grant.client_site,
                       entry.short_code};
    s.approver->ask(q,
                    [pending = s.pending, id = *id](ApprovalAnswer a) { pending->answer(id, a); });
  }
  auto answered = s.pending->peek(*id);
  if (answered == PendingApprovals::State::offline ||
      answered == PendingApprovals::State::unsupported) {
    (void)s.pending->look(*id, req.received);
    respond(cannot_ask_page(*answered));
    return;
  }
  // Only a question that reached the desktop counts towards the hourly few.
  s.authorize_limit->take(req.username, req.received);
  respond(waiting_page(entry, *id));
}

void continue_authorize(const RouteContext& ctx, HttpRequest& req, const FormFields& q,
                        std::string_view client_id, const KnownClient& client, Respond respond) {
  // The redirect URI is checked before anything is sent to it: an unknown one is never used.
  std::string redirect_uri = q.get("redirect_uri");
  if (redirect_uri.empty() && client.redirect_uris.size() == 1)
    redirect_uri = client.redirect_uris.front();
  bool known = false;
  for (const auto& r : client.redirect_uris) known = known || redirect_uri_matches(r, redirect_uri);
  if (!known) {
    respond(
        bad_request_page("The address this client asks to return to is not one it registered."));
    return;
  }
  std::string issuer = issuer_for(ctx, req.username);
  std::string state = q.get("state");
  auto fail = [&](std::string_view error, std::string_view description) {
    std::vector<std::pair<std::string, std::string>> add{
        {"error", std::string(error)}, {"error_description", std::string(description)}};
    if (q.find("state") != nullptr) add.emplace_back("state", state);
    add.emplace_back("iss", issuer);
    respond(redirect(with_query(redirect_uri, add)));
  };
  if (q.get("response_type") != "code") {
    fail("unsupported_response_type", "response_type must be code");
    return;
  }
  if (q.get("code_challenge_method") != "S256" || !is_s256_challenge(q.get("code_challenge"))) {
    fail("invalid_request", "PKCE with code_challenge_method S256 is required");
    return;
  }
  if (names_another_resource(ctx, req, q)) {
    fail("invalid_target", "resource must be this endpoint");
    return;
  }
  CodeGrant grant;
  grant.username = req.username;
  grant.client_id = std::string(client_id);
  grant.client_name = client.name;
  grant.client_site = client.site;
  grant.redirect_uri = redirect_uri;
  grant.code_challenge = q.get("code_challenge");
  grant.scope = q.get("scope");
  ask_owner(ctx, req, std::move(grant), state, respond);
}

void authorize(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  const SignIn& s = *ctx.signin;
  auto q = FormFields::parse(target_query(req.target));
  if (!q) {
    respond(bad_request_page("The sign-in request is malformed."));
    return;
  }
  std::string client_id = q->get("client_id");
  if (client_id.empty() || client_id.size() > kMaxUriLength) {
    respond(bad_request_page("The sign-in request names no client."));
    return;
  }
  if (is_metadata_document_url(client_id)) {
    if (s.documents == nullptr) {
      respond(bad_request_page("This relay does not read client metadata documents."));
      return;
    }
    // The document may arrive on another thread; the request is the handler's own copy.
    auto held = std::make_shared<HttpRequest>(req);
    auto fields = std::make_shared<FormFields>(std::move(*q));
    s.documents->fetch(client_id, [ctx = &ctx, held, fields, client_id,
                                   respond = std::move(respond)](Result<ClientMetadata> m) mutable {
      if (!m) {
        respond(bad_request_page("The client's metadata document cannot be used: " + m.error()));
        return;
      }
      continue_authorize(*ctx, *held, *fields, client_id, describe(client_id, *m),
                         std::move(respond));
    });
    return;
  }
  auto client = s.grants->find_client(req.username, client_id, wall_now(s));
  if (!client) {
    respond(bad_request_page("This client is not registered here."));
    return;
  }
  continue_authorize(ctx, req, *q, client_id, describe(client_id, client->metadata),
                     std::move(respond));
}

std::optional<std::string> new_secret_with_hash(std::string& hash) {
  auto token = random_token();
  if (!token) return std::nullopt;
  hash = sha256_hex(*token);
  return *token;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route signature
void authorize_wait(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  const SignIn& s = *ctx.signin;
  auto id = query_param(req.target, "request");
  auto entry = id ? s.pending->look(*id, req.received) : std::nullopt;
  if (!entry) {
    respond(bad_request_page("This sign-in is over. Start it again from your AI client."));
    return;
  }
  using State = PendingApprovals::State;
  std::string issuer = issuer_for(ctx, entry->grant.username);
  std::vector<std::pair<std::string, std::string>> add;
  switch (entry->answer) {
    case State::waiting:
      respond(waiting_page(*entry, *id));
      return;
    case State::offline:
    case State::unsupported:
      respond(cannot_ask_page(entry->answer));
      return;
    case State::denied:
    case State::timed_out:
      add = {{"error", "access_denied"},
             {"error_description", entry->answer == State::denied
                                       ? "the owner denied the request"
                                       : "the owner did not answer in time"}};
      break;
    case State::allowed: {
      std::string hash;
      auto code = new_secret_with_hash(hash);
      CodeGrant grant = entry->grant;
      grant.expires = wall_now(s) + kCodeLifetime;
      if (!code || !s.grants->put_code(hash, grant)) {
        add = {{"error", "server_error"}, {"error_description", "the grant could not be stored"}};
        break;
      }
      add = {{"code", *code}};
      break;
    }
  }
  if (!entry->state.empty()) add.emplace_back("state", entry->state);
  add.emplace_back("iss", issuer);
  respond(redirect(with_query(entry->grant.redirect_uri, add)));
}

struct TokenPair {
  std::string access, refresh, access_hash, refresh_hash;
};

std::optional<TokenPair> new_token_pair() {
  TokenPair p;
  auto access = new_secret_with_hash(p.access_hash);
  auto refresh = new_secret_with_hash(p.refresh_hash);
  if (!access || !refresh) return std::nullopt;
  p.access = std::move(*access);
  p.refresh = std::move(*refresh);
  return p;
}

// --- tokens --------------------------------------------------------------------------------

HttpResponse token_answer(const std::string& access, const std::string& refresh,
                          const std::string& scope) {
  Json answer{{"access_token", access},
              {"token_type", "Bearer"},
              {"expires_in", kAccessLifetime},
              {"refresh_token", refresh}};
  if (!scope.empty()) answer["scope"] = scope;
  HttpResponse res = open_json(200, dump_compact(answer));
  res.set("Pragma", "no-cache");
  return res;
}

void exchange_code(const RouteContext& ctx, HttpRequest& req, const FormFields& f,
                   const Respond& respond) {
  const SignIn& s = *ctx.signin;
  UnixSeconds now = wall_now(s);
  auto grant = s.grants->take_code(sha256_hex(f.get("code")), req.username, now);
  // The code is gone now whatever follows: a wrong attempt spends it.
  if (!grant || grant->username != req.username) {
    respond(oauth_error(400, "invalid_grant", "the code is not valid"));
    return;
  }
  if (grant->client_id != f.get("client_id")) {
    respond(oauth_error(400, "invalid_grant", "the code was issued to another client"));
    return;
  }
  if (grant->redirect_uri != f.get("redirect_uri")) {
    respond(oauth_error(400, "invalid_grant", "redirect_uri differs from the authorization's"));
    return;
  }
  if (!pkce_s256_matches(f.get("code_verifier"), grant->code_challenge)) {
    respond(oauth_error(400, "invalid_grant", "code_verifier does not match"));
    return;
  }
  if (names_another_resource(ctx, req, f)) {
    respond(oauth_error(400, "invalid_target", "resource must be this endpoint"));
    return;
  }
  auto pair = new_token_pair();
  if (!pair || !s.grants->add_grant(*grant, pair->access_hash, pair->refresh_hash, now)) {
    respond(oauth_error(500, "server_error", "the grant could not be stored"));
    return;
  }
  if (s.grants_changed) s.grants_changed(grant->username);
  respond(token_answer(pair->access, pair->refresh, grant->scope));
}

void exchange_refresh(const RouteContext& ctx, HttpRequest& req, const FormFields& f,
                      const Respond& respond) {
  const SignIn& s = *ctx.signin;
  if (names_another_resource(ctx, req, f)) {
    respond(oauth_error(400, "invalid_target", "resource must be this endpoint"));
    return;
  }
  auto pair = new_token_pair();
  if (!pair) {
    respond(oauth_error(500, "server_error", "no token could be made"));
    return;
  }
  RefreshOutcome outcome =
      s.grants->rotate(sha256_hex(f.get("refresh_token")), req.username, f.get("client_id"),
                       pair->access_hash, pair->refresh_hash, wall_now(s));
  if (outcome != RefreshOutcome::rotated) {
    respond(oauth_error(400, "invalid_grant",
                        outcome == RefreshOutcome::reused
                            ? "the refresh token was used before; the grant is revoked"
                            : "the refresh token is not valid"));
    return;
  }
  respond(token_answer(pair->access, pair->refresh, f.get("scope")));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the route signature
void token(const RouteContext& ctx, HttpRequest& req, Respond respond) {
  auto f = FormFields::parse(req.body);
  if (!f) {
    respond(oauth_error(400, "invalid_request", "the body must be a form, each field once"));
    return;
  }
  if (f->find("client_secret") != nullptr || !req.authorization.empty()) {
    respond(oauth_error(401, "invalid_client", "clients here are public: send no secret"));
    return;
  }
  if (f->get("client_id").empty()) {
    respond(oauth_error(400, "invalid_request", "client_id is required"));
    return;
  }
  std::string grant_type = f->get("grant_type");
  if (grant_type == "authorization_code") {
    exchange_code(ctx, req, *f, respond);
  } else if (grant_type == "refresh_token") {
    exchange_refresh(ctx, req, *f, respond);
  } else {
    respond(oauth_error(400, "unsupported_grant_type",
                        "grant_type must be authorization_code or refresh_token"));
  }
}

}  // namespace

const SignIn kNoSignIn{};

std::string issuer_for(const RouteContext& ctx, std::string_view username) {
  return "https://" + std::string(username) + "." + ctx.display_host;
}

bool signin_route(const RouteContext& ctx, HttpRequest& req, std::string_view path,
                  Respond& respond) {
  using Handler = void (*)(const RouteContext&, HttpRequest&, Respond);
  struct Row {
    std::string_view path;
    std::string_view method;
    Handler handler;
  };
  static constexpr std::array<Row, 9> kRows = {{
      {kResourceMetadataPath, "GET", resource_metadata},
      {"/.well-known/oauth-protected-resource/mcp", "GET", resource_metadata},
      {kServerMetadataPath, "GET", server_metadata},
      {kOpenIdPath, "GET", server_metadata},
      {kRegisterPath, "POST", register_client},
      {kAuthorizePath, "GET", authorize},
      {kWaitPath, "GET", authorize_wait},
      {kTokenPath, "POST", token},
      {"", "", nullptr},
  }};
  // An endpoint reached by address alone has no sign-in at all: a client that probes discovery
  // gets 404 and goes on without authorization.
  if (!ctx.signin->required) return false;
  bool path_known = false;
  for (const Row& row : kRows) {
    if (row.handler == nullptr || row.path != path) continue;
    path_known = true;
    if (row.method == req.method) {
      row.handler(ctx, req, std::move(respond));
      return true;
    }
  }
  if (!path_known) return false;
  if (req.method == "OPTIONS") {
    respond(preflight());
    return true;
  }
  HttpResponse res = text_response(405, "Method not allowed");
  res.set("Allow", path == kRegisterPath || path == kTokenPath ? "POST, OPTIONS" : "GET, OPTIONS");
  respond(std::move(res));
  return true;
}

std::optional<HttpResponse> check_bearer(const RouteContext& ctx, const HttpRequest& req) {
  if (!ctx.signin->required) return std::nullopt;
  std::string challenge =
      "Bearer resource_metadata=\"" + resource_metadata_url(ctx, req.username) + "\"";
  auto refuse = [&](std::string header, std::string_view text) {
    HttpResponse res = text_response(401, text);
    res.set("WWW-Authenticate", std::move(header));
    res.set("Access-Control-Expose-Headers", "WWW-Authenticate");
    return res;
  };
  auto token = bearer_token(req.authorization);
  if (token &&
      ctx.signin->grants->check_access(sha256_hex(*token), req.username, wall_now(*ctx.signin)))
    return std::nullopt;
  // The owner's switch admits by address alone, whatever token came (a stale one included):
  // it lets in no less than a request without one.
  if (ctx.signin->grants->address_only(req.username)) return std::nullopt;
  if (req.authorization.empty()) return refuse(challenge, "Sign-in required");
  return refuse(challenge +
                    ", error=\"invalid_token\", error_description=\"the access token is "
                    "not valid\"",
                "Invalid access token");
}

}  // namespace corvane::relay
