#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "common/json.h"
#include "config/app_config.h"
#include "connection/session.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::connection {

// Runs one tool call: routing by exact name, the gate of the sensitive tools, then the body.
// Never fails otherwise; runs on the connection's task.
boost::asio::awaitable<tools::ToolOutcome> dispatch_tool(AppHandle& handle,
                                                         const config::AppConfig& config,
                                                         SessionState& session,
                                                         std::string_view name, Json args,
                                                         const tools::ToolContext& context);

}  // namespace corvane::connection
