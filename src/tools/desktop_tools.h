#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

// The desktop control tools; the dispatcher has passed the "desktop_control" gate already.
boost::asio::awaitable<ToolOutcome> mouse_move(const Json& args, const ToolContext& context);
boost::asio::awaitable<ToolOutcome> mouse_click(const Json& args, const ToolContext& context);
boost::asio::awaitable<ToolOutcome> keyboard_type(const Json& args, const ToolContext& context);

}  // namespace corvane::tools
