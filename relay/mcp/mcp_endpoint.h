#pragma once

#include <cstddef>

#include "relay/http/http_message.h"
#include "relay/http/routes.h"

namespace corvane::relay {

// A screenshot answer is turned into an MCP image item through a parsed tree; larger answers
// (no real screenshot is) are forwarded as the device sent them.
inline constexpr std::size_t kMaxScreenshotRewrite = std::size_t{64} << 20;

// The user's MCP endpoint over Streamable HTTP: one JSON-RPC message per POST, answered with
// one JSON body (no event stream); DELETE ends a session. request.username names the endpoint.
void mcp_post(const RouteContext& ctx, HttpRequest& request, Respond respond);
void mcp_delete(const RouteContext& ctx, HttpRequest& request, Respond respond);
// OPTIONS: a browser's CORS preflight, answered for the origins the operator lists.
void mcp_options(const RouteContext& ctx, HttpRequest& request, Respond respond);

}  // namespace corvane::relay
