#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tools/screen_backend.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

boost::asio::awaitable<ToolOutcome> screenshot(const Json& args, const ToolContext& context);
boost::asio::awaitable<ToolOutcome> get_screen_info(const Json& args, const ToolContext& context);

// "data:image/png;base64," and the PNG of the image in base64. Blocks the calling thread.
Result<std::string> screenshot_data_url(const RgbaImage& image, unsigned threads = 0);

// The index into displays (not empty) that screenshot's "screen" argument names: absent or null
// gives the primary display (the first when none is marked), an integer gives that entry of the
// get_screen_info list. Anything else, and an index past the list, is an error naming the valid
// indexes.
Result<std::size_t> chosen_display(const Json& args, const std::vector<DisplayInfo>& displays);

// The get_screen_info text for these displays.
std::string describe_displays(const std::vector<DisplayInfo>& displays);

}  // namespace corvane::tools
