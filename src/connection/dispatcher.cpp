#include "connection/dispatcher.h"

#include <exception>
#include <optional>
#include <string>

#include "connection/tool_registry.h"

namespace corvane::connection {

using boost::asio::awaitable;
using tools::ToolOutcome;

namespace {
constexpr std::string_view kDesktopAuthName = "desktop_control";
constexpr std::string_view kCancelledText = "the call was cancelled";
}  // namespace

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
  // Past the gate, so that the order of the gate's decisions is the order of arrival whatever
  // the wait; the turn is held until the body has finished.
  std::optional<TurnQueue::Held> turn;
  if (row->auth_name == kDesktopAuthName) {
    const std::shared_ptr<TurnQueue> queue = session.desktop_turn;
    if (!co_await queue->acquire()) co_return ToolOutcome::failure(std::string(kCancelledText));
    turn.emplace(queue.get());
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
