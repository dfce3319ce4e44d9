#include "relay/auth/oauth_routes.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <vector>

#include "common/json.h"
#include "relay/auth/oauth_text.h"
#include "relay/devices/router.h"
#include "relay/http/rate_limit.h"
#include "relay/http/routes.h"
#include "relay/storage/account_sessions.h"
#include "relay/storage/device_registry.h"
#include "relay/storage/sqlite_store.h"
#include "relay/tests/fake_registry.h"
#include "relay/text_util.h"
#include "tests/support/temp_home.h"

namespace corvane::relay {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Records each question; the test answers it when it likes.
class FakeApprover final : public Approver {
 public:
  void ask(const ApprovalQuestion& question, std::function<void(ApprovalAnswer)> done) override {
    questions.push_back(question);
    if (answer_at_once) {
      done(*answer_at_once);
      return;
    }
    pending.push_back(std::move(done));
  }
  std::vector<ApprovalQuestion> questions;
  std::vector<std::function<void(ApprovalAnswer)>> pending;
  std::optional<ApprovalAnswer> answer_at_once;
};

// Serves metadata documents from a table, at once, as a fetch from the client's site would.
class FakeDocuments final : public ClientDocuments {
 public:
  void fetch(std::string url, std::function<void(Result<ClientMetadata>)> done) override {
    fetched.push_back(url);
    auto it = documents.find(url);
    if (it == documents.end()) {
      done(make_error("the client's metadata document answered HTTP 404"));
      return;
    }
    done(it->second);
  }
  std::map<std::string, ClientMetadata> documents;
  std::vector<std::string> fetched;
};

constexpr std::string_view kRedirect = "http://127.0.0.1:33418/callback";
constexpr std::string_view kEndpoint = "https://alice.localhost:8443/mcp";
constexpr std::string_view kIssuer = "https://alice.localhost:8443";
// A verifier and its S256 challenge, computed apart.
constexpr std::string_view kVerifier = "corvane-test-verifier-0123456789-abcdefghijklm";
constexpr std::string_view kChallenge = "W6Ji90MwacE5N2A58il3xwLPrMHIupe2VobVMY5SYYo";

Json body_json(const HttpResponse& res) {
  auto parsed = parse_json_strict(res.body);
  return parsed ? *parsed : Json();
}

// The query fields of a Location header.
FormFields location_query(const HttpResponse& res) {
  auto f = FormFields::parse(target_query(res.header("Location")));
  return f ? *f : FormFields();
}

class OAuthRoutesTest : public ::testing::Test {
 protected:
  OAuthRoutesTest() {
    auto opened = SqliteGrantStore::open(home.path() / "devices.db");
    EXPECT_TRUE(opened) << opened.error();
    store = std::move(opened.value());
    ctx.host = "localhost";
    ctx.display_host = "localhost:8443";
    // Two endpoints; the sign-in routes ask the registry only whether a user exists.
    registry.add("alice", "tok-alice");
    registry.add("bob", "tok-bob");
    ctx.registry = &registry;
    ctx.router = &router;
    ctx.sessions = &sessions;
    ctx.register_limit = &device_register_limit;
    ctx.miss_limit = &miss_limit;
    signin.grants = store.get();
    signin.pending = &pending;
    signin.approver = &approver;
    signin.documents = &documents;
    signin.register_limit = &client_register_limit;
    signin.authorize_limit = &authorize_limit;
    signin.required = true;
    signin.wall_clock = [this] { return wall; };
    ctx.signin = &signin;
  }

  HttpResponse call(std::string method, std::string target, std::string body = {},
                    std::string authorization = {}, std::string host = "alice.localhost") {
    HttpRequest req;
    req.method = std::move(method);
    req.host = std::move(host);
    req.target = std::move(target);
    req.body = std::move(body);
    req.authorization = std::move(authorization);
    // As a client sends them: MCP requests JSON, the token endpoint a form.
    req.content_type =
        req.target == "/mcp" ? "application/json" : "application/x-www-form-urlencoded";
    req.accept = "application/json, text/event-stream";
    req.client = "192.0.2.1";
    req.received = now;
    std::optional<HttpResponse> out;
    handle_request(ctx, std::move(req), [&out](HttpResponse res) { out = std::move(res); });
    EXPECT_TRUE(out.has_value());
    return out ? *out : HttpResponse{};
  }

  std::string register_client(std::string redirect = std::string(kRedirect)) {
    HttpResponse res = call("POST", "/oauth/register",
                            dump_compact(Json{{"client_name", "Test Client"},
                                              {"client_uri", "https://client.example/"},
                                              {"redirect_uris", Json::array({redirect})}}));
    EXPECT_EQ(res.status, 201u) << res.body;
    return body_json(res).value("client_id", "");
  }

  std::map<std::string, std::string> authorize_fields(const std::string& client_id) const {
    return {{"response_type", "code"},
            {"client_id", client_id},
            {"redirect_uri", std::string(kRedirect)},
            {"code_challenge", std::string(kChallenge)},
            {"code_challenge_method", "S256"},
            {"state", "xyz"},
            {"resource", std::string(kEndpoint)}};
  }

  static std::string query_of(const std::map<std::string, std::string>& fields) {
    std::vector<std::pair<std::string, std::string>> list(fields.begin(), fields.end());
    return with_query("/oauth/authorize", list);
  }

  // The wait page's address from a waiting page.
  static std::string wait_target(const HttpResponse& page) {
    auto at = page.body.find("url=");
    auto end = page.body.find('"', at);
    std::string url = page.body.substr(at + 4, end - at - 4);
    // html_escape turned & into &amp;; the wait address has a single field.
    return url;
  }

  // Authorizes a registered client, the owner allowing: the code.
  std::string approved_code(const std::string& client_id) {
    approver.answer_at_once = ApprovalAnswer::allowed;
    HttpResponse page = call("GET", query_of(authorize_fields(client_id)));
    EXPECT_EQ(page.status, 200u) << page.body;
    HttpResponse back = call("GET", wait_target(page));
    EXPECT_EQ(back.status, 303u) << back.body;
    return location_query(back).get("code");
  }

  HttpResponse exchange(const std::string& client_id, const std::string& code,
                        std::string verifier = std::string(kVerifier),
                        std::string redirect = std::string(kRedirect)) {
    return call(
        "POST", "/oauth/token",
        "grant_type=authorization_code&code=" + form_encode(code) +
            "&client_id=" + form_encode(client_id) + "&redirect_uri=" + form_encode(redirect) +
            "&code_verifier=" + form_encode(verifier) + "&resource=" + form_encode(kEndpoint));
  }

  HttpResponse refresh(const std::string& client_id, const std::string& token) {
    return call("POST", "/oauth/token",
                "grant_type=refresh_token&refresh_token=" + form_encode(token) +
                    "&client_id=" + form_encode(client_id));
  }

  unsigned mcp_status(const std::string& access) {
    return call("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                access.empty() ? std::string() : "Bearer " + access)
        .status;
  }

  testing::TempHome home;
  std::unique_ptr<SqliteGrantStore> store;
  FakeRegistry registry;
  LocalRouter router{LocalRouter::Options{seconds(280), 4}};
  LocalAccountSessions sessions;
  RateLimiter device_register_limit{2, 1};
  RateLimiter miss_limit{30, 30};
  RateLimiter client_register_limit{3, 1};
  RateLimiter authorize_limit{5, 5.0 / 60};
  PendingApprovals pending;
  FakeApprover approver;
  FakeDocuments documents;
  SignIn signin;
  RouteContext ctx;
  TimePoint now = TimePoint{} + std::chrono::hours(1000);
  UnixSeconds wall = 1'800'000'000;
};

TEST_F(OAuthRoutesTest, DiscoveryNamesTheEndpointAndItsOwnAuthorizationServer) {
  for (const char* path :
       {"/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"}) {
    HttpResponse res = call("GET", path);
    ASSERT_EQ(res.status, 200u) << path;
    Json doc = body_json(res);
    EXPECT_EQ(doc["resource"], kEndpoint);
    EXPECT_EQ(doc["authorization_servers"], Json::array({kIssuer}));
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  }
  for (const char* path :
       {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    HttpResponse res = call("GET", path);
    ASSERT_EQ(res.status, 200u) << path;
    Json doc = body_json(res);
    EXPECT_EQ(doc["issuer"], kIssuer);
    EXPECT_EQ(doc["authorization_endpoint"], std::string(kIssuer) + "/oauth/authorize");
    EXPECT_EQ(doc["token_endpoint"], std::string(kIssuer) + "/oauth/token");
    EXPECT_EQ(doc["registration_endpoint"], std::string(kIssuer) + "/oauth/register");
    EXPECT_EQ(doc["code_challenge_methods_supported"], Json::array({"S256"}));
    EXPECT_EQ(doc["token_endpoint_auth_methods_supported"], Json::array({"none"}));
    EXPECT_EQ(doc["authorization_response_iss_parameter_supported"], true);
    EXPECT_EQ(doc["client_id_metadata_document_supported"], true);
  }
  EXPECT_EQ(call("OPTIONS", "/oauth/token").status, 204u);
  EXPECT_EQ(call("GET", "/oauth/token").status, 405u);
  // Without sign-in the paths are unknown, as before.
  signin.required = false;
  EXPECT_EQ(call("GET", "/.well-known/oauth-protected-resource/mcp").status, 404u);
  EXPECT_EQ(call("GET", "/.well-known/oauth-authorization-server").status, 404u);
  ctx.signin = &kNoSignIn;
  EXPECT_EQ(call("GET", "/.well-known/oauth-protected-resource/mcp").status, 404u);
}

TEST_F(OAuthRoutesTest, McpWithoutAValidTokenIsAskedToSignIn) {
  const std::string metadata =
      "Bearer resource_metadata=\"https://alice.localhost:8443/.well-known/"
      "oauth-protected-resource/mcp\"";
  HttpResponse none = call("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(none.status, 401u);
  EXPECT_EQ(none.header("WWW-Authenticate"), metadata);
  for (const char* header : {"Bearer not-a-token-we-made", "Basic YTpi", "Bearer", "Bearer a b"}) {
    HttpResponse bad = call("POST", "/mcp", "{}", header);
    EXPECT_EQ(bad.status, 401u) << header;
    EXPECT_TRUE(bad.header("WWW-Authenticate").starts_with(metadata + ", error=\"invalid_token\""))
        << header;
  }
  EXPECT_EQ(call("DELETE", "/mcp", "", "").status, 401u);
  // Not required: the address alone admits, token or not.
  signin.required = false;
  EXPECT_NE(mcp_status(""), 401u);
  EXPECT_NE(mcp_status("junk"), 401u);
}

TEST_F(OAuthRoutesTest, RegistrationKeepsPublicClientsWithAcceptableRedirects) {
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"redirect_uris":["http://localhost:9/cb"],"client_name":"A"})", 201, ""},
      {R"({"redirect_uris":["https://app.example/cb"]})", 201, ""},
      {R"({"redirect_uris":["cursor://anysphere.cursor-mcp/oauth/callback"]})", 201, ""},
      {R"({"redirect_uris":["http://app.example/cb"]})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["https://app.example/cb#frag"]})", 400, "invalid_redirect_uri"},
      {R"j({"redirect_uris":["javascript:alert(1)"]})j", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":[]})", 400, "invalid_redirect_uri"},
      {R"({"client_name":"no redirect"})", 400, "invalid_redirect_uri"},
      {R"({"redirect_uris":["https://a.example/cb"],"token_endpoint_auth_method":"client_secret_basic"})",
       400, "invalid_client_metadata"},
      {R"({"redirect_uris":["https://a.example/cb"],"grant_types":["implicit"]})", 400,
       "invalid_client_metadata"},
      {"not json", 400, "invalid_client_metadata"},
  };
  RateLimiter generous{1000, 1000};
  signin.register_limit = &generous;
  for (const Case& c : cases) {
    HttpResponse res = call("POST", "/oauth/register", c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body_json(res)["error"], c.error) << c.body;
    }
    if (c.status == 201) {
      EXPECT_EQ(body_json(res)["token_endpoint_auth_method"], "none");
      EXPECT_TRUE(is_token_text(body_json(res).value("client_id", ""))) << res.body;
    }
  }
  // Per address: the fourth in a burst is refused.
  signin.register_limit = &client_register_limit;
  for (int i = 0; i < 3; ++i) register_client();
  HttpResponse refused = call("POST", "/oauth/register", cases[0].body);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.header("Retry-After"), "60");
}

TEST_F(OAuthRoutesTest, ApprovedClientGetsTokensThatRotate) {
  std::string client = register_client();
  HttpResponse page = call("GET", query_of(authorize_fields(client)));
  ASSERT_EQ(page.status, 200u) << page.body;
  ASSERT_EQ(approver.questions.size(), 1u);
  const ApprovalQuestion& q = approver.questions[0];
  EXPECT_EQ(q.username, "alice");
  EXPECT_EQ(q.client_name, "Test Client");
  EXPECT_EQ(q.client_site, "client.example");
  EXPECT_NE(page.body.find(q.short_code), std::string::npos);
  EXPECT_EQ(q.short_code.size(), 7u);
  EXPECT_EQ(page.header("Location"), "");

  // Still waiting: the same page again.
  std::string wait = wait_target(page);
  EXPECT_EQ(call("GET", wait).status, 200u);
  approver.pending[0](ApprovalAnswer::allowed);
  HttpResponse back = call("GET", wait);
  ASSERT_EQ(back.status, 303u);
  EXPECT_TRUE(back.header("Location").starts_with(std::string(kRedirect) + "?code="));
  FormFields got = location_query(back);
  EXPECT_EQ(got.get("state"), "xyz");
  EXPECT_EQ(got.get("iss"), kIssuer);
  // The outcome is handed out once.
  EXPECT_EQ(call("GET", wait).status, 400u);

  HttpResponse tokens = exchange(client, got.get("code"));
  ASSERT_EQ(tokens.status, 200u) << tokens.body;
  Json t = body_json(tokens);
  EXPECT_EQ(t["token_type"], "Bearer");
  EXPECT_EQ(t["expires_in"], 3600);
  std::string access = t["access_token"];
  std::string refresh1 = t["refresh_token"];
  EXPECT_NE(mcp_status(access), 401u);
  // Another endpoint does not take it.
  EXPECT_EQ(call("POST", "/mcp", "{}", "Bearer " + access, "bob.localhost").status, 401u);

  HttpResponse rotated = refresh(client, refresh1);
  ASSERT_EQ(rotated.status, 200u) << rotated.body;
  std::string access2 = body_json(rotated)["access_token"];
  std::string refresh2 = body_json(rotated)["refresh_token"];
  EXPECT_NE(refresh2, refresh1);
  EXPECT_NE(mcp_status(access2), 401u);
  EXPECT_EQ(refresh("another-client", refresh2).status, 400u);

  // The old refresh token again: someone else has it, so the whole grant ends.
  HttpResponse reused = refresh(client, refresh1);
  EXPECT_EQ(reused.status, 400u);
  EXPECT_EQ(body_json(reused)["error"], "invalid_grant");
  EXPECT_EQ(mcp_status(access), 401u);
  EXPECT_EQ(mcp_status(access2), 401u);
  EXPECT_EQ(refresh(client, refresh2).status, 400u);
  EXPECT_TRUE(store->grants("alice").empty());
}

TEST_F(OAuthRoutesTest, AccessTokensExpireAfterAnHourAndRemovalEndsThemAtOnce) {
  std::string client = register_client();
  Json t = body_json(exchange(client, approved_code(client)));
  std::string access = t["access_token"];
  ASSERT_NE(mcp_status(access), 401u);
  ASSERT_EQ(store->grants("alice").size(), 1u);
  EXPECT_EQ(store->grants("alice")[0].client_name, "Test Client");
  wall += kAccessLifetime;
  EXPECT_EQ(mcp_status(access), 401u);
  HttpResponse again = refresh(client, t["refresh_token"]);
  ASSERT_EQ(again.status, 200u);
  std::string access2 = body_json(again)["access_token"];
  EXPECT_NE(mcp_status(access2), 401u);
  ASSERT_TRUE(store->revoke_client("alice", client));
  EXPECT_EQ(mcp_status(access2), 401u);
}

TEST_F(OAuthRoutesTest, TheOwnersSwitchAdmitsByAddressAloneOnItsEndpointOnly) {
  std::vector<std::string> told;
  signin.grants_changed = [&told](const std::string& user) { told.push_back(user); };
  std::string client = register_client();
  std::string access = body_json(exchange(client, approved_code(client)))["access_token"];
  EXPECT_EQ(told, std::vector<std::string>{"alice"}) << "the window learns of the new client";
  ASSERT_EQ(mcp_status(""), 401u);
  ASSERT_TRUE(store->set_address_only("alice", true));
  EXPECT_TRUE(store->address_only("alice"));
  for (const char* token : {"", "junk", "not-a-token-we-made"}) EXPECT_NE(mcp_status(token), 401u);
  EXPECT_NE(mcp_status(access), 401u);
  // Another endpoint keeps asking for a token.
  EXPECT_EQ(call("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", "bob.localhost")
                .status,
            401u);
  ASSERT_TRUE(store->set_address_only("alice", false));
  EXPECT_FALSE(store->address_only("alice"));
  EXPECT_EQ(mcp_status(""), 401u);
  EXPECT_NE(mcp_status(access), 401u);
}

TEST_F(OAuthRoutesTest, AuthorizationRequestsThatCannotBeGranted) {
  std::string client = register_client();
  struct Case {
    const char* what;
    std::string field;
    std::optional<std::string> value;  // nullopt: left out
    std::string error;                 // in the redirect; empty: a page, no redirect at all
  };
  const std::vector<Case> cases = {
      {"no PKCE", "code_challenge", std::nullopt, "invalid_request"},
      {"plain PKCE", "code_challenge_method", "plain", "invalid_request"},
      {"no PKCE method", "code_challenge_method", std::nullopt, "invalid_request"},
      {"short challenge", "code_challenge", "abc", "invalid_request"},
      {"another resource", "resource", "https://bob.localhost:8443/mcp", "invalid_target"},
      {"implicit", "response_type", "token", "unsupported_response_type"},
      {"unregistered redirect", "redirect_uri", "https://evil.example/cb", ""},
      {"other loopback path", "redirect_uri", "http://127.0.0.1:33418/other", ""},
      {"unknown client", "client_id", "nobody", ""},
      {"no client", "client_id", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto fields = authorize_fields(client);
    if (c.value) {
      fields[c.field] = *c.value;
    } else {
      fields.erase(c.field);
    }
    HttpResponse res = call("GET", query_of(fields));
    if (c.error.empty()) {
      EXPECT_EQ(res.status, 400u) << c.what;
      EXPECT_EQ(res.header("Location"), "") << c.what;
    } else {
      ASSERT_EQ(res.status, 303u) << c.what << " " << res.body;
      FormFields got = location_query(res);
      EXPECT_EQ(got.get("error"), c.error) << c.what;
      EXPECT_EQ(got.get("state"), "xyz") << c.what;
      EXPECT_EQ(got.get("iss"), kIssuer) << c.what;
    }
  }
  EXPECT_TRUE(approver.questions.empty());
  EXPECT_EQ(call("GET", "/oauth/authorize?client_id=%zz").status, 400u);
  EXPECT_EQ(call("GET", "/oauth/authorize?client_id=a&client_id=b").status, 400u);

  // A loopback redirect may name another port (RFC 8252).
  auto fields = authorize_fields(client);
  fields["redirect_uri"] = "http://127.0.0.1:40000/callback";
  approver.answer_at_once = ApprovalAnswer::allowed;
  HttpResponse page = call("GET", query_of(fields));
  ASSERT_EQ(page.status, 200u) << page.body;
  HttpResponse back = call("GET", wait_target(page));
  EXPECT_TRUE(back.header("Location").starts_with("http://127.0.0.1:40000/callback?code="));
}

TEST_F(OAuthRoutesTest, CodesAreSpentOnceAndOnlyByTheirClient) {
  std::string client = register_client();
  std::string other = register_client();
  RateLimiter generous{1000, 1000};
  signin.authorize_limit = &generous;
  struct Case {
    const char* what;
    std::function<HttpResponse(const std::string& code)> exchange;
  };
  const std::vector<Case> cases = {
      {"wrong verifier",
       [&](const std::string& code) {
         return exchange(client, code, "wrong-verifier-wrong-verifier-wrong-verifier-1");
       }},
      {"no verifier", [&](const std::string& code) { return exchange(client, code, ""); }},
      {"wrong client", [&](const std::string& code) { return exchange(other, code); }},
      {"wrong redirect",
       [&](const std::string& code) {
         return exchange(client, code, std::string(kVerifier), "http://127.0.0.1:1/callback");
       }},
      {"expired",
       [&](const std::string& code) {
         wall += kCodeLifetime;
         return exchange(client, code);
       }},
  };
  for (const Case& c : cases) {
    std::string code = approved_code(client);
    HttpResponse res = c.exchange(code);
    EXPECT_EQ(res.status, 400u) << c.what;
    EXPECT_EQ(body_json(res)["error"], "invalid_grant") << c.what << " " << res.body;
    // A failed attempt spends the code.
    EXPECT_EQ(exchange(client, code).status, 400u) << c.what;
  }
  std::string code = approved_code(client);
  EXPECT_EQ(exchange(client, code).status, 200u);
  EXPECT_EQ(body_json(exchange(client, code))["error"], "invalid_grant");

  EXPECT_EQ(body_json(call("POST", "/oauth/token", "grant_type=password&client_id=x"))["error"],
            "unsupported_grant_type");
  EXPECT_EQ(body_json(call("POST", "/oauth/token", "grant_type=a&grant_type=b"))["error"],
            "invalid_request");
  EXPECT_EQ(
      call("POST", "/oauth/token", "grant_type=refresh_token&client_id=x&client_secret=s").status,
      401u);
}

TEST_F(OAuthRoutesTest, OwnerDenialTimeOutAndAnAbsentComputer) {
  std::string client = register_client();
  HttpResponse page = call("GET", query_of(authorize_fields(client)));
  approver.pending.at(0)(ApprovalAnswer::denied);
  FormFields denied = location_query(call("GET", wait_target(page)));
  EXPECT_EQ(denied.get("error"), "access_denied");
  EXPECT_EQ(denied.get("state"), "xyz");

  page = call("GET", query_of(authorize_fields(client)));
  now += kApprovalTimeout;
  FormFields late = location_query(call("GET", wait_target(page)));
  EXPECT_EQ(late.get("error"), "access_denied");
  // A late answer changes nothing.
  approver.pending.at(1)(ApprovalAnswer::allowed);

  approver.answer_at_once = ApprovalAnswer::offline;
  // Refusals that never reached the desktop do not count towards the hourly few.
  for (int i = 0; i < 10; ++i) {
    HttpResponse offline = call("GET", query_of(authorize_fields(client)));
    EXPECT_EQ(offline.status, 503u);
    EXPECT_NE(offline.body.find("not connected"), std::string::npos);
  }
  approver.answer_at_once = ApprovalAnswer::unsupported;
  HttpResponse old = call("GET", query_of(authorize_fields(client)));
  EXPECT_EQ(old.status, 503u);
  EXPECT_NE(old.body.find("too old"), std::string::npos);
}

TEST_F(OAuthRoutesTest, AFloodPutsOneQuestionOnTheDesktopAtATime) {
  std::string client = register_client();
  HttpResponse first = call("GET", query_of(authorize_fields(client)));
  ASSERT_EQ(first.status, 200u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(call("GET", query_of(authorize_fields(client))).status, 429u);
  }
  EXPECT_EQ(approver.questions.size(), 1u);
  // Answered, the next may ask; a few an hour in all.
  approver.pending[0](ApprovalAnswer::denied);
  call("GET", wait_target(first));
  approver.answer_at_once = ApprovalAnswer::denied;
  int asked = 1;
  for (int i = 0; i < 20; ++i) {
    HttpResponse page = call("GET", query_of(authorize_fields(client)));
    if (page.status == 200u) {
      ++asked;
      call("GET", wait_target(page));
    }
  }
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(approver.questions.size(), 5u);
}

// A client named by its metadata document's URL: the document's redirect URIs are matched
// exactly (a loopback one on any port), and the URL is the client in the code and the tokens.
TEST_F(OAuthRoutesTest, AClientIdMetadataDocumentStandsForARegistration) {
  const std::string id = "https://client.example/oauth/client.json";
  ClientMetadata m;
  m.client_name = "Document Client";
  m.client_uri = "https://client.example/";
  m.redirect_uris = {"http://127.0.0.1:1/callback", "https://client.example/back"};
  documents.documents[id] = m;
  EXPECT_TRUE(body_json(call("GET", "/.well-known/oauth-authorization-server"))
                  .value("client_id_metadata_document_supported", false));

  struct Case {
    const char* redirect;
    bool accepted;
  };
  for (const Case& c :
       {Case{"https://client.example/back/", false}, Case{"https://client.example/back?x=1", false},
        Case{"http://localhost:1/callback", false}, Case{"https://client.example/back", true}}) {
    auto fields = authorize_fields(id);
    fields["redirect_uri"] = c.redirect;
    approver.answer_at_once = ApprovalAnswer::denied;
    HttpResponse page = call("GET", query_of(fields));
    EXPECT_EQ(page.status, c.accepted ? 200u : 400u) << c.redirect;
    if (c.accepted) call("GET", wait_target(page));
  }

  approver.answer_at_once = ApprovalAnswer::allowed;
  HttpResponse page = call("GET", query_of(authorize_fields(id)));  // kRedirect: another port
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(approver.questions.back().client_name, "Document Client");
  EXPECT_EQ(approver.questions.back().client_site, "client.example");
  std::string code = location_query(call("GET", wait_target(page))).get("code");
  ASSERT_FALSE(code.empty());
  HttpResponse tokens = exchange(id, code);
  ASSERT_EQ(tokens.status, 200u) << tokens.body;
  EXPECT_NE(mcp_status(body_json(tokens).value("access_token", "")), 401u);

  HttpResponse refused =
      call("GET", query_of(authorize_fields("https://client.example/unknown.json")));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_NE(refused.body.find("answered HTTP 404"), std::string::npos) << refused.body;
}

TEST(GrantStoreTest, RevokingTheUserEndsItsClientsAndGrants) {
  testing::TempHome home;
  auto path = home.path() / "devices.db";
  {
    auto registry = SqliteRegistry::open(path, {});
    ASSERT_TRUE(registry) << registry.error();
    std::optional<Result<NewRegistration>> made;
    (*registry)->register_device("dev", [&](Result<NewRegistration> r) { made = std::move(r); });
    std::promise<void> flushed;
    (*registry)->flush([&] { flushed.set_value(); });
    flushed.get_future().wait();
    ASSERT_TRUE(made && *made);
    auto store = SqliteGrantStore::open(path);
    ASSERT_TRUE(store);
    std::string user = (**made).username;
    ASSERT_TRUE((*store)->add_client(StoredClient{"c1", user, {}}, 100));
    CodeGrant g;
    g.username = user;
    g.client_id = "c1";
    ASSERT_TRUE((*store)->add_grant(g, "ah", "rh", 100));
    ASSERT_TRUE((*store)->check_access("ah", user, 101));
    ASSERT_TRUE((*store)->set_address_only(user, true));
    ASSERT_TRUE(revoke_user(path, user));
    EXPECT_FALSE((*store)->address_only(user)) << "a new registration of the name starts safe";
    EXPECT_FALSE((*store)->check_access("ah", user, 101));
    EXPECT_FALSE((*store)->find_client(user, "c1", 101));
    EXPECT_TRUE((*store)->grants(user).empty());
  }
}

TEST(GrantStoreTest, UnusedClientsAndSpentRecordsExpire) {
  testing::TempHome home;
  auto store = SqliteGrantStore::open(home.path() / "g.db");
  ASSERT_TRUE(store);
  GrantStore& s = **store;
  ASSERT_TRUE(s.add_client(StoredClient{"idle", "alice", {}}, 0));
  ASSERT_TRUE(s.add_client(StoredClient{"granted", "alice", {}}, 0));
  CodeGrant g;
  g.username = "alice";
  g.client_id = "granted";
  ASSERT_TRUE(s.add_grant(g, "ah", "rh", 0));
  s.expire(kUnusedClientLifetime);
  EXPECT_FALSE(s.find_client("alice", "idle", kUnusedClientLifetime));
  EXPECT_TRUE(s.find_client("alice", "granted", kUnusedClientLifetime));
  EXPECT_FALSE(s.check_access("ah", "alice", kUnusedClientLifetime));
  s.expire(kRefreshLifetime);
  EXPECT_TRUE(s.grants("alice").empty());
}

}  // namespace
}  // namespace corvane::relay
