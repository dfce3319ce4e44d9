#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

boost::asio::awaitable<ToolOutcome> screenshot(const Json& args, const ToolContext& context);
boost::asio::awaitable<ToolOutcome> get_screen_info(const Json& args, const ToolContext& context);

}  // namespace corvane::tools
