#include "connection/dispatcher.h"

#include <array>
#include <exception>
#include <string>

#include "tools/desktop_tools.h"
#include "tools/files.h"
#include "tools/screen_tools.h"
#include "tools/shell.h"

namespace corvane::connection {
namespace {

using boost::asio::awaitable;
using tools::ToolOutcome;

// What a tool body may use; lives in dispatch_tool's frame for the whole call.
struct Call {
  AppHandle& handle;
  const config::AppConfig& config;
  SessionState& session;
  const Json& args;
  const tools::ToolContext& context;
};

using Body = awaitable<ToolOutcome> (*)(const Call&);

struct Route {
  std::string_view name;
  // The authorisation name whose gate the call passes first; empty for ungated tools.
  std::string_view auth_name;
  Body body;
};

awaitable<ToolOutcome> read_file(const Call& c) { return tools::read_file(c.args, c.context); }
awaitable<ToolOutcome> write_file(const Call& c) { return tools::write_file(c.args, c.context); }
awaitable<ToolOutcome> shell_exec(const Call& c) { return tools::shell_exec(c.args, c.context); }
awaitable<ToolOutcome> screenshot(const Call& c) { return tools::screenshot(c.args, c.context); }
awaitable<ToolOutcome> get_screen_info(const Call& c) {
  return tools::get_screen_info(c.args, c.context);
}
awaitable<ToolOutcome> mouse_move(const Call& c) { return tools::mouse_move(c.args, c.context); }
awaitable<ToolOutcome> mouse_click(const Call& c) { return tools::mouse_click(c.args, c.context); }
awaitable<ToolOutcome> keyboard_type(const Call& c) {
  return tools::keyboard_type(c.args, c.context);
}
awaitable<ToolOutcome> enable(const Call& c) {
  co_return enable_tool(c.args, c.config, c.session, c.handle);
}
awaitable<ToolOutcome> disable(const Call& c) { co_return disable_tool(c.args, c.session); }

constexpr std::array<Route, 10> kRoutes = {{
    {"read_file", "", read_file},
    {"write_file", "write_file", write_file},
    {"shell_exec", "shell_exec", shell_exec},
    {"screenshot", "", screenshot},
    {"get_screen_info", "", get_screen_info},
    {"mouse_move", "desktop_control", mouse_move},
    {"mouse_click", "desktop_control", mouse_click},
    {"keyboard_type", "desktop_control", keyboard_type},
    {"enable_tool", "", enable},
    {"disable_tool", "", disable},
}};

const Route* find_route(std::string_view name) {
  for (const Route& route : kRoutes) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

}  // namespace

awaitable<ToolOutcome> dispatch_tool(AppHandle& handle, const config::AppConfig& config,
                                     SessionState& session, std::string_view name, Json args,
                                     const tools::ToolContext& context) {
  const Route* route = find_route(name);
  if (route == nullptr) co_return ToolOutcome::failure("Unknown tool: " + std::string(name));
  // The gate comes before any argument is read: a refused call reports the refusal even when
  // its arguments are missing.
  if (!route->auth_name.empty()) {
    if (const Status gate = gate_tool(config, session, route->auth_name); !gate) {
      co_return ToolOutcome::failure(gate.error());
    }
  }
  const Call call{handle, config, session, args, context};
  try {
    co_return co_await route->body(call);
  } catch (const std::exception& ex) {
    // Tool bodies report errors as outcomes; this only stops an escaped exception (such as
    // std::bad_alloc) from ending the connection task.
    co_return ToolOutcome::failure(std::string(name) + ": " + ex.what());
  }
}

}  // namespace corvane::connection
