#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

#include "common/json.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

// "~" followed by one more byte is replaced by the home directory; everything else is unchanged.
std::filesystem::path expand_path(std::string_view text);

boost::asio::awaitable<ToolOutcome> read_file(const Json& args, const ToolContext& context);
boost::asio::awaitable<ToolOutcome> write_file(const Json& args, const ToolContext& context);

}  // namespace corvane::tools
