#include "tools/shell.h"

namespace corvane::tools {

boost::asio::awaitable<ToolOutcome> shell_exec(const Json&, const ToolContext&) {
  co_return ToolOutcome::failure("shell_exec is not available in this build");
}

}  // namespace corvane::tools
