#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvane::connection {

// One decoded incoming JSON-RPC request.
struct RpcRequest {
  Json id;
  std::string method;
  std::optional<Json> params;
  std::optional<std::string> jsonrpc;
};

struct RpcError {
  std::int32_t code = 0;
  std::string message;
};

// One outgoing response; exactly one of result and error is set in every response we build.
struct RpcResponse {
  Json id;
  std::optional<Json> result;
  std::optional<RpcError> error;
};

// Decodes the text of one text frame. Fails for anything that is not one request object with
// "id" and a string "method" (notifications included), for a repeated key and trailing text.
Result<RpcRequest> decode_request(std::string_view text);

// Compact wire text of a response, members in declaration order.
std::string to_text(const RpcResponse& response);
std::string ok_response(Json id, Json result);
std::string err_response(Json id, std::int32_t code, std::string message);

// ok_response for a result given as ready JSON text (large tool texts are escaped once,
// without building a Json tree around them).
std::string ok_response_raw(const Json& id, std::string_view result_text);

// The text of ok_response up to its result: append the result's JSON text, then "}". For
// results too large to be assembled anywhere but in the response buffer itself.
std::string ok_response_head(const Json& id);

}  // namespace corvane::connection
