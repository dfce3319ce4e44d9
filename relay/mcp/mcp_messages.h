#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json.h"
#include "common/result.h"
#include "relay/mcp/rpc_errors.h"

namespace corvane::relay {

// What an AI client posted to its endpoint.
enum class ClientMessageKind { request, notification, response };

struct ClientMessage {
  ClientMessageKind kind;
  Json value;           // the whole message object
  std::string id_text;  // its "id" exactly as written ("null" for a notification)
};

// Why a body was refused; every refusal is answered with HTTP 400.
using BodyRefusal = RpcErrorKind;

// Reads one posted body with the strict reader (at most kMaxJsonDepth deep: a deeper body is a
// parse error). A batch (JSON array) is refused: real clients
// send one message per POST, and the device answers one request at a time.
std::variant<ClientMessage, BodyRefusal> classify_client_body(std::string_view body);

// {"jsonrpc":"2.0","id":id,"error":{"code":…,"message":…}}: the error object is built as a JSON
// value; id_text is the request's id as the client wrote it (JSON text), so that the answer
// carries exactly that id.
std::string error_reply_text(std::string_view id_text, const RpcErrorKind& error);
// The same with the error's "data" member.
std::string error_reply_text(std::string_view id_text, const RpcErrorKind& error, Json data);
// {"jsonrpc":"2.0","id":id,"result":result} for a result given as JSON text.
std::string result_reply_text(std::string_view id_text, std::string_view result_text);

// Width and height from the IHDR chunk of a PNG given as standard base64 text; nullopt when the
// text is not base64 of a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size_from_base64(std::string_view b64);

// For the response to a tools/call of "screenshot": when the result's only content item is a
// text "data:image/png;base64,..." URL, the same response with an MCP image item and a short
// caption instead. nullopt leaves the response as the device sent it.
std::optional<Json> rewrite_screenshot_response(const Json& response);

// True for a tools/call request naming the screenshot tool.
bool is_screenshot_call(const Json& request);

}  // namespace corvane::relay
