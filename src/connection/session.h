#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "config/app_config.h"
#include "tools/tool_outcome.h"

namespace corvane::connection {

class AppHandle;

// Consent recorded for one relay connection: created empty when the connection is established,
// dropped when it ends. Owned by the connection's task; no lock.
struct SessionState {
  std::vector<std::string> consented_tools;

  bool is_enabled(std::string_view name, const config::AppConfig& config) const;
  void consent(std::string_view name);
};

// Success, or the refusal text naming the authorisation name.
Status gate_tool(const config::AppConfig& config, const SessionState& session,
                 std::string_view auth_name);

tools::ToolOutcome enable_tool(const Json& args, const config::AppConfig& config,
                               SessionState& session, connection::AppHandle& handle);
tools::ToolOutcome disable_tool(const Json& args, SessionState& session);

}  // namespace corvane::connection
