#include "connection/dispatcher.h"

namespace corvane::connection {

boost::asio::awaitable<tools::ToolOutcome> dispatch_tool(app::AppHandle&, const config::AppConfig&,
                                                         SessionState&, std::string_view name, Json,
                                                         const tools::ToolContext&) {
  co_return tools::ToolOutcome::failure("Unknown tool: " + std::string(name));
}

}  // namespace corvane::connection
