#include "relay/devices/login_code_requests.h"

#include <chrono>

#include "common/capabilities.h"
#include "common/json.h"
#include "relay/devices/relay_requests.h"
#include "relay/devices/router.h"
#include "relay/http/rate_limit.h"
#include "relay/mcp/rpc_errors.h"
#include "relay/storage/account_sessions.h"

namespace corvane::relay {

namespace {

std::string error_answer(const Json& id, const RpcErrorKind& kind) {
  return dump_compact(
      Json{{"jsonrpc", "2.0"},
           {"id", id},
           {"error", Json{{"code", kind.code}, {"message", std::string(kind.message)}}}});
}

void issue_login_code(const LoginCodeRequests& ctx, const std::string& username,
                      const std::shared_ptr<DeviceLink>& link, Json id, TimePoint now) {
  if (ctx.code_limit != nullptr && !ctx.code_limit->take(username, now)) {
    link->send_text(error_answer(id, kTooManyLoginCodes));
    return;
  }
  // The store may answer on another thread; the link stays alive until then.
  ctx.sessions->issue_login_code(
      username, now, [link, id = std::move(id)](Result<std::string> code) {
        if (!code) {
          link->send_text(error_answer(id, kNoLoginCode));
          return;
        }
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(kLoginCodeLifetime).count();
        link->send_text(dump_compact(
            Json{{"jsonrpc", "2.0"},
                 {"id", id},
                 {"result", Json{{"code", std::move(*code)}, {"expires_in", seconds}}}}));
      });
}

}  // namespace

bool serve_login_code_request(const LoginCodeRequests& ctx, const std::string& username,
                              const std::shared_ptr<DeviceLink>& link, std::string_view frame,
                              TimePoint now) {
  // A request of the device's own is short; long frames are never parsed for one.
  if (frame.size() > kRelayAnswerLimit || ctx.sessions == nullptr) return false;
  if (!link->capabilities().has(kCapLoginCode)) return false;
  auto parsed = parse_json_strict(frame);
  if (!parsed || !parsed->is_object()) return false;
  auto method = parsed->find("method");
  auto id = parsed->find("id");
  if (method == parsed->end() || id == parsed->end() || !method->is_string()) return false;
  if (!id->is_string() && !id->is_number_integer() && !id->is_number_unsigned()) return false;
  if (method->get<std::string>() != kLoginCodeMethod) return false;
  if (auto params = parsed->find("params");
      params != parsed->end() && !(params->is_object() && params->empty())) {
    link->send_text(error_answer(*id, kLoginCodeParams));
    return true;
  }
  issue_login_code(ctx, username, link, *id, now);
  return true;
}

}  // namespace corvane::relay
