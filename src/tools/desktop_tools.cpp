#include "tools/desktop_tools.h"

namespace corvane::tools {

boost::asio::awaitable<ToolOutcome> mouse_move(const Json&, const ToolContext&) {
  co_return ToolOutcome::failure("desktop control is not available in this build");
}
boost::asio::awaitable<ToolOutcome> mouse_click(const Json&, const ToolContext&) {
  co_return ToolOutcome::failure("desktop control is not available in this build");
}
boost::asio::awaitable<ToolOutcome> keyboard_type(const Json&, const ToolContext&) {
  co_return ToolOutcome::failure("desktop control is not available in this build");
}

}  // namespace corvane::tools
