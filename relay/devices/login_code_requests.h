#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "relay/clock.h"

namespace corvane::relay {

class DeviceLink;
class AccountSessionStore;
class RateLimiter;

// The device's own request for a login code, on its session beside its answers: a JSON-RPC
// request with an "id" (a string or a number) that the relay answers itself, on the same
// session, once the store has issued the code. Served only when both the device and the relay
// offered "login-code"; otherwise the frame is left to the session, as before, so that a device
// of the plain protocol sees nothing new.
//
//   corvane/login_code (capability "login-code"): no params (or {}). Result
//     {"code": text, "expires_in": 60}: a code that opens the account page once, within 60 s,
//     as https://<relay host>/account?code=<code>. Errors (mcp/rpc_errors.h): -32011 too many
//     codes lately, -32012 the code could not be issued (the store failed), -32602 params.
inline constexpr std::string_view kLoginCodeMethod = "corvane/login_code";

struct LoginCodeRequests {
  // Where login codes are issued; null: the relay serves none (and must not offer them).
  AccountSessionStore* sessions = nullptr;
  // Codes per device (by user name).
  RateLimiter* code_limit = nullptr;
};

// A text frame of username's session that neither the router nor the relay's own requests
// took: true when it was the device's request for a login code (its answer is sent on link,
// possibly later from another thread). The session calls it only when the relay offered
// "login-code"; the device's own offer is read from link.
bool serve_login_code_request(const LoginCodeRequests& ctx, const std::string& username,
                              const std::shared_ptr<DeviceLink>& link, std::string_view frame,
                              TimePoint now);

}  // namespace corvane::relay
