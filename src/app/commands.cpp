#include "app/commands.h"

#include <optional>

#include "config/config_store.h"
#include "connection/session.h"
#include "tools/process.h"

namespace corvane::app {

namespace {

Result<std::string> string_argument(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) {
    return make_error(std::string("missing argument '") + key + "'");
  }
  const Json& value = args.at(key);
  if (!value.is_string()) return make_error(std::string("argument '") + key + "' must be a string");
  return value.get<std::string>();
}

}  // namespace

Result<ModeArgs> decode_set_tool_auth_mode(const Json& args) {
  auto tool = string_argument(args, "tool");
  if (!tool) return make_error(tool.error());
  auto mode_text = string_argument(args, "mode");
  if (!mode_text) return make_error(mode_text.error());
  const auto mode = config::parse_tool_auth_mode(mode_text.value());
  if (!mode) {
    return make_error("argument 'mode' must be 'disabled', 'require_enable' or 'pre_authorized'");
  }
  return ModeArgs{std::move(tool.value()), *mode};
}

Result<ModeArgs> decode_set_tool_enabled(const Json& args) {
  auto tool = string_argument(args, "tool");
  if (!tool) return make_error(tool.error());
  if (!args.contains("enabled")) return make_error("missing argument 'enabled'");
  const Json& enabled = args.at("enabled");
  if (!enabled.is_boolean()) return make_error("argument 'enabled' must be a boolean");
  return ModeArgs{std::move(tool.value()), enabled.get<bool>() ? config::ToolAuthMode::PreAuthorized
                                                               : config::ToolAuthMode::Disabled};
}

Result<std::string> decode_open_url(const Json& args) { return string_argument(args, "url"); }

Result<std::string> decode_end_session_tool(const Json& args) {
  auto tool = string_argument(args, "tool");
  if (!tool) return tool;
  if (!connection::is_auth_name(tool.value())) {
    return make_error("argument 'tool' must be 'write_file', 'shell_exec' or 'desktop_control'");
  }
  return tool;
}

void get_session_tools(AppState& state, std::function<void(std::string)> reply) {
  state.sessions.post(0, [reply = std::move(reply)](connection::SessionState* session) {
    Json names = Json::array();
    if (session != nullptr) {
      for (auto& name : connection::session_tools(*session)) names.push_back(std::move(name));
    }
    reply(dump_compact(names));
  });
}

void end_session_tool(connection::AppHandle& handle, AppState& state, std::string tool,
                      std::uint64_t generation, std::function<void()> done) {
  state.sessions.post(generation, [&handle, tool = std::move(tool),
                                   done = std::move(done)](connection::SessionState* session) {
    if (session != nullptr) connection::end_session_tool(*session, tool, handle);
    if (done) done();
  });
}

std::string get_config(AppState& state) {
  const auto config = state.config_copy();
  return config ? config::to_json_compact(*config) : "null";
}

Status set_tool_auth_mode(AppState& state, const ModeArgs& args) {
  Status saved = Ok{};
  {
    const std::lock_guard lock(state.config_mutex);
    if (!state.config) return Ok{};
    auto& modes = state.config->tool_auth_modes;
    std::optional<config::ToolAuthMode> before;
    if (const auto it = modes.find(args.tool); it != modes.end()) before = it->second;
    modes[args.tool] = args.mode;
    // Held across the save so that the file ends with the last completed update.
    saved = config::save_config(*state.config);
    if (!saved) {
      // The file keeps the previous choice, and that is what applies after a restart: the
      // running program must not apply another one meanwhile.
      if (before) {
        modes[args.tool] = *before;
      } else {
        modes.erase(args.tool);
      }
    }
  }
  // The live connection's tray icon follows the new mode (a no-op operation: the connection
  // recomputes its state after each one).
  state.sessions.post(0, [](connection::SessionState*) {});
  if (!saved) return make_error("The choice could not be saved: " + saved.error());
  return Ok{};
}

Status open_url(const std::string& url) { return tools::spawn_detached({"xdg-open", url}); }

boost::asio::awaitable<Result<config::AppConfig>> register_device(
    connection::AppHandle& handle, AppState& state, const ConnectionEnv& env,
    config::RegistrationOptions options) {
  auto registered = co_await config::register_new_device(std::move(options));
  if (!registered) co_return registered;
  {
    const std::lock_guard lock(state.config_mutex);
    state.config = registered.value();
  }
  if (auto saved = config::save_config(registered.value()); !saved) {
    co_return make_error(saved.error());
  }
  start_connection(handle, state, env);
  co_return registered;
}

}  // namespace corvane::app
