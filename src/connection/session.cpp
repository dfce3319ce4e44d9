#include "connection/session.h"

#include <algorithm>
#include <array>

#include "connection/app_handle.h"
#include "tools/args.h"

namespace corvane::connection {
namespace {

using config::ToolAuthMode;

// The names enable_tool accepts. Only the first three are consulted by a gate; consent under
// the other four is recorded but opens nothing.
constexpr std::array<std::string_view, 7> kEnableable = {
    "write_file",  "shell_exec",    "desktop_control", "mouse_move",
    "mouse_click", "keyboard_type", "keyboard_press"};

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

}  // namespace

bool SessionState::is_enabled(std::string_view name, const config::AppConfig& config) const {
  switch (config.auth_mode(name)) {
    case ToolAuthMode::PreAuthorized:
      return true;
    case ToolAuthMode::Disabled:
      return false;
    case ToolAuthMode::RequireEnable:
      break;
  }
  return std::find(consented_tools.begin(), consented_tools.end(), name) != consented_tools.end();
}

void SessionState::consent(std::string_view name) {
  if (std::find(consented_tools.begin(), consented_tools.end(), name) == consented_tools.end()) {
    consented_tools.emplace_back(name);
  }
}

Status gate_tool(const config::AppConfig& config, const SessionState& session,
                 std::string_view auth_name) {
  if (session.is_enabled(auth_name, config)) return Ok{};
  return make_error(quoted(auth_name) +
                    " is not enabled for this session. Ask the AI to call enable_tool first.");
}

tools::ToolOutcome enable_tool(const Json& args, const config::AppConfig& config,
                               SessionState& session, connection::AppHandle& handle) {
  const auto tool = tools::required_string(args, "tool");
  if (!tool) return tools::ToolOutcome::failure(tool.error());
  const std::string_view name = *tool;
  if (std::find(kEnableable.begin(), kEnableable.end(), name) == kEnableable.end()) {
    return tools::ToolOutcome::failure(quoted(name) + " is not a tool that needs enabling");
  }
  if (config.auth_mode(name) == ToolAuthMode::Disabled) {
    return tools::ToolOutcome::failure(quoted(name) +
                                       " is disabled. The user has turned it off in settings.");
  }
  if (session.is_enabled(name, config)) {
    return tools::ToolOutcome::success(quoted(name) + " is already enabled for this session.");
  }
  session.consent(name);
  Json payload = Json::object();
  payload["tool"] = std::string(name);
  handle.emit_event("tool-enabled", payload);
  return tools::ToolOutcome::success(quoted(name) + " has been enabled for this session.");
}

tools::ToolOutcome disable_tool(const Json& args, SessionState& session) {
  const auto tool = tools::required_string(args, "tool");
  if (!tool) return tools::ToolOutcome::failure(tool.error());
  const std::string_view name = *tool;
  std::erase_if(session.consented_tools, [&](const std::string& t) { return t == name; });
  return tools::ToolOutcome::success(quoted(name) + " disabled for this session.");
}

}  // namespace corvane::connection
