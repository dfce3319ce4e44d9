#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "relay/auth/approvals.h"
#include "relay/auth/client_metadata.h"
#include "relay/auth/grant_store.h"
#include "relay/http/http_message.h"

namespace corvane::relay {

struct RouteContext;
class RateLimiter;

// Fetches client ID metadata documents (an https client_id). done is called exactly once,
// possibly later on another thread, with the document's metadata or why it cannot be used.
class ClientDocuments {
 public:
  virtual ~ClientDocuments() = default;
  virtual void fetch(std::string url, std::function<void(Result<ClientMetadata>)> done) = 0;
};

// What the sign-in routes use: each endpoint is its own authorization server, at its own
// host, and the resource server of its /mcp.
struct SignIn {
  GrantStore* grants = nullptr;
  PendingApprovals* pending = nullptr;
  Approver* approver = nullptr;            // null: no computer can be asked
  ClientDocuments* documents = nullptr;    // null: metadata documents are not supported
  RateLimiter* register_limit = nullptr;   // dynamic registrations per client address
  RateLimiter* authorize_limit = nullptr;  // questions to the owner per endpoint
  // MCP requests need a token. Off: the address alone admits, as before sign-in existed.
  bool required = false;
  std::function<UnixSeconds()> wall_clock;  // Unix time of the records
  // Told the endpoint's name when a client was allowed (its first tokens are stored); may be
  // empty. Runs on the request's thread.
  std::function<void(const std::string& username)> grants_changed;
};

inline constexpr std::size_t kRegistrationBodyLimit = std::size_t{16} * 1024;

// The endpoint's sign-in routes, by path and method; false when the path is none of them or
// the endpoint needs no sign-in.
bool signin_route(const RouteContext& ctx, HttpRequest& req, std::string_view path,
                  Respond& respond);

// For an MCP request: nullopt when it may go on, otherwise the 401 to answer. Only asks for a
// token when sign-in is required.
std::optional<HttpResponse> check_bearer(const RouteContext& ctx, const HttpRequest& req);

// The issuer (authorization server) of an endpoint: its own origin.
std::string issuer_for(const RouteContext& ctx, std::string_view username);

}  // namespace corvane::relay
