#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/capabilities.h"
#include "common/json.h"
#include "common/result.h"
#include "config/app_config.h"
#include "connection/turn_queue.h"
#include "tools/tool_outcome.h"

namespace corvane::connection {

class AppHandle;
class RelayCalls;

// The authorisation names of the sensitive tools, in the order the window lists them.
inline constexpr std::array<std::string_view, 3> kAuthNames = {"write_file", "shell_exec",
                                                               "desktop_control"};
bool is_auth_name(std::string_view name);

// Consent recorded for one relay connection: created empty when the connection is established,
// dropped when it ends. Owned by the connection's task; no lock.
struct SessionState {
  std::vector<std::string> consented_tools;
  // Names the user turned off: enable_tool refuses them. Copied from SessionControl when the
  // connection is attached, since a "Turn off" lasts until the user turns the tool on again.
  std::vector<std::string> turned_off;
  // Numbers this connection among all of the process (SessionControl); 0 while unnumbered.
  std::uint64_t generation = 0;
  // What the relay offered in this connection's upgrade answer.
  Capabilities relay_capabilities;
  // The agent's own requests to the relay; null unless both sides offered "clients" or
  // "login-code".
  std::shared_ptr<RelayCalls> relay_calls;
  // Mouse and keyboard calls of this connection take turns, in the order they passed the gate,
  // even when requests are served side by side.
  std::shared_ptr<TurnQueue> desktop_turn = std::make_shared<TurnQueue>();

  bool is_enabled(std::string_view name, const config::AppConfig& config) const;
  void consent(std::string_view name);
};

// The authorisation names with consent recorded for this connection, in kAuthNames order.
std::vector<std::string> session_tools(const SessionState& session);

// True when a sensitive tool may run now: one authorisation name is pre-authorised, or consented
// in "Ask me" mode.
bool any_sensitive_usable(const SessionState& session, const config::AppConfig& config);

// The user's "Turn off" (from the window or the notification) on this connection: drops the
// consent for tool, refuses enable_tool for it, and sends "tool-disabled".
void end_session_tool(SessionState& session, std::string_view tool, AppHandle& handle);

// Success, or the refusal text naming the authorisation name.
Status gate_tool(const config::AppConfig& config, const SessionState& session,
                 std::string_view auth_name);

tools::ToolOutcome enable_tool(const Json& args, const config::AppConfig& config,
                               SessionState& session, AppHandle& handle);
// Removes the consent for "tool"; for a sensitive tool set to "Always on" it fails and says that
// the tool stays available.
tools::ToolOutcome disable_tool(const Json& args, const config::AppConfig& config,
                                SessionState& session);

}  // namespace corvane::connection
