#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

// "~" followed by one more byte is replaced by the home directory; everything else is unchanged.
// "~" alone gives the home directory; "~" followed by a multi-byte character is left as it is.
std::filesystem::path expand_path(std::string_view text);

// Upper bound of what read_file returns, counted on the bytes actually read (files in /proc
// report a size of 0, and some of them never end).
inline constexpr std::size_t kReadFileLimit = std::size_t{64} << 20;

// Blocking halves of the file tools, run on the pool; errors are the descriptions that follow
// "read_file: " / "create_dir: " / "write_file: ".
Result<std::string> read_text_file(const std::filesystem::path& path,
                                   std::size_t limit = kReadFileLimit);

boost::asio::awaitable<ToolOutcome> read_file(const Json& args, const ToolContext& context);
boost::asio::awaitable<ToolOutcome> write_file(const Json& args, const ToolContext& context);

}  // namespace corvane::tools
