#include "connection/mcp.h"

namespace corvane::connection {

boost::asio::awaitable<std::string> handle_request(RpcRequest request, app::AppHandle&,
                                                   const config::AppConfig&, SessionState&,
                                                   const tools::ToolContext&) {
  co_return err_response(std::move(request.id), -32601, "Method not found: " + request.method);
}

std::string summarize_args(std::string_view, const Json&) { return {}; }

}  // namespace corvane::connection
