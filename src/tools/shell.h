#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

// Runs "sh -c command" with a time limit and returns {"exit_code","stderr","stdout"} as JSON text.
boost::asio::awaitable<ToolOutcome> shell_exec(const Json& args, const ToolContext& context);

}  // namespace corvane::tools
