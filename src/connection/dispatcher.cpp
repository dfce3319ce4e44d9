#include "connection/dispatcher.h"

#include <exception>
#include <string>

#include "connection/tool_registry.h"

namespace corvane::connection {

using boost::asio::awaitable;
using tools::ToolOutcome;

awaitable<ToolOutcome> dispatch_tool(AppHandle& handle, const config::AppConfig& config,
                                     SessionState& session, std::string_view name, Json args,
                                     const tools::ToolContext& context) {
  const ToolRow* row = find_tool(name);
  if (row == nullptr) co_return ToolOutcome::failure("Unknown tool: " + std::string(name));
  // The gate comes before any argument is read: a refused call reports the refusal even when
  // its arguments are missing.
  if (!row->auth_name.empty()) {
    if (const Status gate = gate_tool(config, session, row->auth_name); !gate) {
      co_return ToolOutcome::failure(gate.error());
    }
  }
  const ToolCall call{handle, config, session, args, context};
  try {
    co_return co_await row->body(call);
  } catch (const std::exception& ex) {
    // Tool bodies report errors as outcomes; this only stops an escaped exception (such as
    // std::bad_alloc) from ending the connection task.
    co_return ToolOutcome::failure(std::string(name) + ": " + ex.what());
  }
}

}  // namespace corvane::connection
