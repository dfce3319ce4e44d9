#include "connection/session.h"

namespace corvane::connection {

bool SessionState::is_enabled(std::string_view, const config::AppConfig&) const { return false; }
void SessionState::consent(std::string_view) {}
Status gate_tool(const config::AppConfig&, const SessionState&, std::string_view) {
  return make_error("not implemented");
}
tools::ToolOutcome enable_tool(const Json&, const config::AppConfig&, SessionState&,
                               app::AppHandle&) {
  return tools::ToolOutcome::failure("not implemented");
}
tools::ToolOutcome disable_tool(const Json&, SessionState&) {
  return tools::ToolOutcome::failure("not implemented");
}

}  // namespace corvane::connection
