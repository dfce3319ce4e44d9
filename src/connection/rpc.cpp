#include "connection/rpc.h"

namespace corvane::connection {
namespace {

// Takes the members out of the parsed tree: moved, never copied, since a copy recurses through
// whatever nesting the relay sent.
Result<RpcRequest> from_members(Json* id, Json* method, Json* params, Json* jsonrpc) {
  if (method == nullptr) return make_error("missing field `method`");
  if (!method->is_string()) return make_error("field `method` must be a string");
  RpcRequest request{std::move(*id), std::move(method->get_ref<std::string&>()), std::nullopt,
                     std::nullopt};
  if (params != nullptr && !params->is_null()) request.params = std::move(*params);
  if (jsonrpc != nullptr && !jsonrpc->is_null()) {
    if (!jsonrpc->is_string()) return make_error("field `jsonrpc` must be a string");
    request.jsonrpc = jsonrpc->get<std::string>();
  }
  return request;
}

Json* member(Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<RpcRequest> decode_request(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return make_error(parsed.error());
  Json& value = *parsed;
  if (value.is_object()) {
    Json* id = member(value, "id");
    if (id == nullptr) return make_error("missing field `id`");
    return from_members(id, member(value, "method"), member(value, "params"),
                        member(value, "jsonrpc"));
  }
  // A record may also be given positionally: [id, method, params, jsonrpc].
  if (value.is_array() && value.size() == 4) {
    return from_members(&value[0], &value[1], &value[2], &value[3]);
  }
  return make_error("expected a request object");
}

std::string to_text(const RpcResponse& response) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += dump_compact(response.id);
  if (response.result) {
    out += R"(,"result":)";
    out += dump_compact(*response.result);
  }
  if (response.error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(response.error->code);
    out += R"(,"message":)";
    out += quote_json(response.error->message);
    out += "}";
  }
  out += "}";
  return out;
}

std::string ok_response(Json id, Json result) {
  return to_text(RpcResponse{std::move(id), std::move(result), std::nullopt});
}

std::string err_response(Json id, std::int32_t code, std::string message) {
  return to_text(RpcResponse{std::move(id), std::nullopt, RpcError{code, std::move(message)}});
}

std::string ok_response_head(const Json& id) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += dump_compact(id);
  out += R"(,"result":)";
  return out;
}

std::string ok_response_raw(const Json& id, std::string_view result_text) {
  std::string out = ok_response_head(id);
  out.reserve(out.size() + result_text.size() + 1);
  out += result_text;
  out += "}";
  return out;
}

}  // namespace corvane::connection
