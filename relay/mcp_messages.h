#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "relay/rpc_errors.h"

namespace corvane::relay {

// What an AI client posted to its endpoint.
enum class ClientMessageKind { request, notification, response };

struct ClientMessage {
  ClientMessageKind kind;
  Json value;  // the whole message object
};

// Why a body was refused; every refusal is answered with HTTP 400.
using BodyRefusal = RpcErrorKind;

// Reads one posted body with the strict reader. A batch (JSON array) is refused: real clients
// send one message per POST, and the device answers one request at a time.
std::variant<ClientMessage, BodyRefusal> classify_client_body(std::string_view body);

// The JSON-RPC error response {"error":{"code":…,"message":…},"id":id,"jsonrpc":"2.0"}.
Json error_reply(const Json& id, const RpcErrorKind& error);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}, members in this order.
std::string error_response_text(const Json& id, int code, std::string_view message);
// {"jsonrpc":"2.0","id":id,"result":result}.
std::string result_response_text(const Json& id, const Json& result);

// Width and height from the IHDR chunk of a PNG given as standard base64 text; nullopt when the
// text is not base64 of a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size_from_base64(std::string_view b64);

// For the response to a tools/call of "screenshot": when the result's only content item is a
// text "data:image/png;base64,..." URL, the same response with an MCP image item and a short
// caption instead. nullopt leaves the response as the device sent it.
std::optional<Json> rewrite_screenshot_response(const Json& response);

// True for a tools/call request naming the screenshot tool.
bool is_screenshot_call(const Json& request);

// The OAuth and OpenID discovery paths that clients probe before connecting; answered 404 so
// that clients proceed without authorisation (the endpoint address is the capability).
bool is_oauth_discovery_path(std::string_view path);

}  // namespace corvane::relay
