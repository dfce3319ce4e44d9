#include "relay/auth/client_requests.h"

#include <algorithm>
#include <vector>

#include "common/json.h"

namespace corvane::relay {
namespace {

std::string result_frame(const Json& id, Json result) {
  return dump_compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_frame(const Json& id, int code, std::string message) {
  return dump_compact(Json{{"jsonrpc", "2.0"},
                           {"id", id},
                           {"error", Json{{"code", code}, {"message", std::move(message)}}}});
}

// One entry per client: the first time it was allowed, the last time any of its grants was
// used.
Json client_list(std::vector<GrantInfo> grants) {
  std::vector<GrantInfo> merged;
  for (auto& g : grants) {
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const GrantInfo& m) { return m.client_id == g.client_id; });
    if (same == merged.end()) {
      merged.push_back(std::move(g));
      continue;
    }
    same->created = std::min(same->created, g.created);
    if (g.last_used > same->last_used) {
      same->last_used = g.last_used;
      // The latest sign-in names the client as it now calls itself.
      same->client_name = std::move(g.client_name);
      same->client_site = std::move(g.client_site);
    }
  }
  Json out = Json::array();
  for (const auto& g : merged) {
    out.push_back(Json{{"client_id", g.client_id},
                       {"client_name", g.client_name},
                       {"client_site", g.client_site},
                       {"allowed_at", g.created},
                       {"last_used", g.last_used}});
  }
  return out;
}

}  // namespace

std::optional<std::string> answer_client_request(GrantStore& grants, const std::string& username,
                                                 std::string_view frame) {
  if (frame.size() > kClientRequestLimit || frame.find("corvane/") == std::string_view::npos) {
    return std::nullopt;
  }
  auto parsed = parse_json_strict(frame);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto id = parsed->find("id");
  const auto method = parsed->find("method");
  if (id == parsed->end() || !(id->is_string() || id->is_number_integer()) ||
      method == parsed->end() || !method->is_string()) {
    return std::nullopt;
  }
  const std::string& name = method->get_ref<const std::string&>();
  const auto params_at = parsed->find("params");
  const Json params = params_at == parsed->end() ? Json::object() : *params_at;
  const auto invalid = [&] { return error_frame(*id, -32602, "Invalid params for " + name); };
  if (name == kListClientsMethod) {
    if (!params.is_object()) return invalid();
    return result_frame(*id, Json{{"clients", client_list(grants.grants(username))},
                                  {"address_only", grants.address_only(username)}});
  }
  if (name == kRemoveClientMethod) {
    const auto client = params.is_object() ? params.find("client_id") : params.end();
    if (!params.is_object() || client == params.end() || !client->is_string() ||
        client->get_ref<const std::string&>().empty()) {
      return invalid();
    }
    if (auto removed = grants.revoke_client(username, client->get<std::string>()); !removed) {
      return error_frame(*id, -32603, removed.error());
    }
    return result_frame(*id, Json{{"removed", true}});
  }
  if (name == kSetAddressOnlyMethod) {
    const auto allowed = params.is_object() ? params.find("allowed") : params.end();
    if (!params.is_object() || allowed == params.end() || !allowed->is_boolean()) {
      return invalid();
    }
    if (auto set = grants.set_address_only(username, allowed->get<bool>()); !set) {
      return error_frame(*id, -32603, set.error());
    }
    return result_frame(*id, Json{{"address_only", grants.address_only(username)}});
  }
  return std::nullopt;
}

std::string clients_changed_notification() {
  return dump_compact(Json{{"jsonrpc", "2.0"}, {"method", kClientsChangedMethod}});
}

}  // namespace corvane::relay
