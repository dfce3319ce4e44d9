#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "common/json.h"
#include "config/app_config.h"
#include "connection/reply.h"
#include "connection/rpc.h"
#include "connection/session.h"
#include "tools/tool_context.h"

namespace corvane::connection {

// Answers one decoded request ("initialize", "tools/list", "tools/call"; -32601 otherwise) and
// returns the response text. Emits "tool-called" for every "tools/call" before returning.
boost::asio::awaitable<std::string> handle_request(RpcRequest request, AppHandle& handle,
                                                   const config::AppConfig& config,
                                                   SessionState& session,
                                                   const tools::ToolContext& context);

// handle_request with the answer as the connection loop sends it: a tool's text is escaped while
// the answer goes out (Reply), after the tool has finished and "tool-called" was emitted.
boost::asio::awaitable<Reply> handle_request_reply(RpcRequest request, AppHandle& handle,
                                                   const config::AppConfig& config,
                                                   SessionState& session,
                                                   const tools::ToolContext& context);

// One-line human summary of a tool call's arguments for the activity log.
std::string summarize_args(std::string_view tool, const Json& args);

}  // namespace corvane::connection
