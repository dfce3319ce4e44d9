#include "tools/screen_tools.h"

namespace corvane::tools {

boost::asio::awaitable<ToolOutcome> screenshot(const Json&, const ToolContext&) {
  co_return ToolOutcome::failure("screen capture is not available in this build");
}
boost::asio::awaitable<ToolOutcome> get_screen_info(const Json&, const ToolContext&) {
  co_return ToolOutcome::failure("screen capture is not available in this build");
}

}  // namespace corvane::tools
