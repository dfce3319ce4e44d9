#include "connection/session.h"

#include <algorithm>
#include <array>

#include "connection/app_handle.h"
#include "connection/tool_registry.h"
#include "tools/args.h"

namespace corvane::connection {
namespace {

using config::ToolAuthMode;

// Appended piece by piece: GCC 12 reports a false -Wrestrict for "'" + std::string(name) here.
std::string quoted(std::string_view name) {
  std::string out(1, '\'');
  out += name;
  out += '\'';
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Json tool_payload(std::string_view name) {
  Json payload = Json::object();
  payload["tool"] = std::string(name);
  return payload;
}

struct NoticeText {
  std::string_view tool;
  std::string_view label;   // the window's name of the tool
  std::string_view can_do;  // what the AI can now do
};
constexpr std::array<NoticeText, 3> kNoticeTexts = {{
    {"write_file", "Write files", "create and change files on this computer"},
    {"shell_exec", "Run commands", "run commands on this computer"},
    {"desktop_control", "Control mouse & keyboard", "move the mouse and type on this computer"},
}};

// Tells the user that tool is open now, with a way to close it again.
void notify_opened(std::string_view tool, const SessionState& session, AppHandle& handle) {
  for (const NoticeText& text : kNoticeTexts) {
    if (text.tool != tool) continue;
    ToolNotice notice;
    notice.tool = std::string(tool);
    notice.generation = session.generation;
    notice.summary = "\u201c" + std::string(text.label) + "\u201d is on";
    notice.body = "Your AI assistant turned on " + std::string(text.label) +
                  " for this session: it can " + std::string(text.can_do) +
                  " until Corvane disconnects or you turn it off.";
    handle.notify_tool_enabled(std::move(notice));
  }
}

}  // namespace

bool is_auth_name(std::string_view name) {
  return std::find(kAuthNames.begin(), kAuthNames.end(), name) != kAuthNames.end();
}

bool SessionState::is_enabled(std::string_view name, const config::AppConfig& config) const {
  switch (config.auth_mode(name)) {
    case ToolAuthMode::PreAuthorized:
      return true;
    case ToolAuthMode::Disabled:
      return false;
    case ToolAuthMode::RequireEnable:
      break;
  }
  return contains(consented_tools, name);
}

void SessionState::consent(std::string_view name) {
  if (!contains(consented_tools, name)) consented_tools.emplace_back(name);
}

std::vector<std::string> session_tools(const SessionState& session) {
  std::vector<std::string> out;
  for (const std::string_view name : kAuthNames) {
    if (contains(session.consented_tools, name)) out.emplace_back(name);
  }
  return out;
}

bool any_sensitive_usable(const SessionState& session, const config::AppConfig& config) {
  return std::any_of(kAuthNames.begin(), kAuthNames.end(),
                     [&](std::string_view name) { return session.is_enabled(name, config); });
}

void end_session_tool(SessionState& session, std::string_view tool, AppHandle& handle) {
  std::erase_if(session.consented_tools, [&](const std::string& t) { return t == tool; });
  if (!contains(session.turned_off, tool)) session.turned_off.emplace_back(tool);
  handle.emit_event("tool-disabled", tool_payload(tool));
}

namespace {

std::string turned_off_text(std::string_view name) {
  return quoted(name) + " is disabled. The user has turned it off in settings.";
}

}  // namespace

Status gate_tool(const config::AppConfig& config, const SessionState& session,
                 std::string_view auth_name) {
  if (session.is_enabled(auth_name, config)) return Ok{};
  // enable_tool would be refused for these: the refusal says why instead of sending the AI there.
  if (config.auth_mode(auth_name) == ToolAuthMode::Disabled ||
      contains(session.turned_off, auth_name))
    return make_error(turned_off_text(auth_name));
  return make_error(quoted(auth_name) +
                    " is not enabled for this session. Ask the AI to call enable_tool first.");
}

tools::ToolOutcome enable_tool(const Json& args, const config::AppConfig& config,
                               SessionState& session, AppHandle& handle) {
  const auto tool = tools::required_string(args, "tool");
  if (!tool) return tools::ToolOutcome::failure(tool.error());
  const std::string_view name = *tool;
  if (!enable_tool_accepts(name)) {
    return tools::ToolOutcome::failure(quoted(name) + " is not a tool that needs enabling");
  }
  if (config.auth_mode(name) == ToolAuthMode::Disabled)
    return tools::ToolOutcome::failure(turned_off_text(name));
  if (session.is_enabled(name, config)) {
    return tools::ToolOutcome::success(quoted(name) + " is already enabled for this session.");
  }
  // A tool the user turned off stays off for the connection: the AI cannot simply reopen it.
  if (contains(session.turned_off, name)) return tools::ToolOutcome::failure(turned_off_text(name));
  session.consent(name);
  handle.emit_event("tool-enabled", tool_payload(name));
  // Names outside the three open nothing, so there is nothing to warn about.
  notify_opened(name, session, handle);
  return tools::ToolOutcome::success(quoted(name) + " has been enabled for this session.");
}

tools::ToolOutcome disable_tool(const Json& args, const config::AppConfig& config,
                                SessionState& session) {
  const auto tool = tools::required_string(args, "tool");
  if (!tool) return tools::ToolOutcome::failure(tool.error());
  const std::string_view name = *tool;
  std::erase_if(session.consented_tools, [&](const std::string& t) { return t == name; });
  // The gate lets an "Always on" tool through whatever the session holds: saying it was
  // disabled would be a failure reported as success.
  if (is_auth_name(name) && config.auth_mode(name) == ToolAuthMode::PreAuthorized) {
    return tools::ToolOutcome::failure(quoted(name) +
                                       " stays available: the user has set it to Always on.");
  }
  return tools::ToolOutcome::success(quoted(name) + " disabled for this session.");
}

}  // namespace corvane::connection
