#include "app/commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <optional>

#include "config/config_store.h"
#include "connection/app_handle.h"
#include "connection/relay_calls.h"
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

namespace {

Json tool_payload(const std::string& tool) {
  Json payload = Json::object();
  payload["tool"] = tool;
  return payload;
}

}  // namespace

void end_session_tool(connection::AppHandle& handle, AppState& state, std::string tool,
                      std::uint64_t generation, std::function<void()> done) {
  // Lasts across reconnects whichever connection the notification came from: the user meant
  // the tool, and the connection it was on may already have been replaced.
  if (state.sessions.turn_off(tool)) handle.emit_event("tool-turned-off", tool_payload(tool));
  state.sessions.post(generation, [&handle, tool = std::move(tool),
                                   done = std::move(done)](connection::SessionState* session) {
    if (session != nullptr) connection::end_session_tool(*session, tool, handle);
    if (done) done();
  });
}

void allow_session_tool(connection::AppHandle& handle, AppState& state, const std::string& tool) {
  if (state.sessions.allow(tool)) handle.emit_event("tool-allowed", tool_payload(tool));
}

std::string get_turned_off_tools(AppState& state) {
  const auto turned_off = state.sessions.turned_off();
  Json names = Json::array();
  // In the window's order, whatever order the user turned them off in.
  for (const std::string_view name : connection::kAuthNames) {
    if (std::find(turned_off.begin(), turned_off.end(), name) != turned_off.end())
      names.push_back(std::string(name));
  }
  return dump_compact(names);
}

namespace {

namespace asio = boost::asio;

constexpr auto kRelayCallTimeout = std::chrono::seconds(10);
constexpr std::string_view kNoRelayClients =
    "The relay does not list AI clients: Corvane is not connected, or the relay does not "
    "require sign-in";

// Runs one of the agent's requests about AI clients on the live connection; done gets the
// relay's result, or nullopt when no live connection to a relay that answers them (one that
// offered "clients"; the agent's own requests may be there for another extension) can ask.
void call_relay(AppState& state, std::string_view method, Json params,
                std::function<void(std::optional<Result<Json>>)> done) {
  state.sessions.post(0, [method = std::string(method), params = std::move(params),
                          done = std::move(done)](connection::SessionState* session) mutable {
    if (session == nullptr || !session->relay_calls ||
        !session->relay_capabilities.has(kCapClients)) {
      done(std::nullopt);
      return;
    }
    auto calls = session->relay_calls;
    asio::co_spawn(
        calls->strand(),
        [calls, method = std::move(method), params = std::move(params),
         done = std::move(done)]() mutable -> asio::awaitable<void> {
          auto result = co_await calls->call(method, std::move(params), kRelayCallTimeout);
          done(std::move(result));
        },
        asio::detached);
  });
}

}  // namespace

void get_ai_clients(AppState& state, std::function<void(Result<std::string>)> reply) {
  call_relay(
      state, connection::kListClientsMethod, Json::object(),
      [reply = std::move(reply)](std::optional<Result<Json>> result) {
        if (!result) return reply(std::string(R"({"available":false})"));
        if (!*result) return reply(make_error(result->error()));
        const Json& got = result->value();
        Json out = Json::object();
        out["available"] = true;
        out["clients"] = got.is_object() && got.contains("clients") && got["clients"].is_array()
                             ? got["clients"]
                             : Json::array();
        out["address_only"] = got.is_object() && got.contains("address_only") &&
                              got["address_only"].is_boolean() && got["address_only"].get<bool>();
        reply(dump_compact(out));
      });
}

Result<std::string> decode_remove_ai_client(const Json& args) {
  auto id = string_argument(args, "client_id");
  if (id && id.value().empty()) return make_error("argument 'client_id' must not be empty");
  return id;
}

void remove_ai_client(connection::AppHandle& handle, AppState& state, std::string client_id,
                      std::function<void(Result<std::string>)> reply) {
  call_relay(state, connection::kRemoveClientMethod, Json{{"client_id", std::move(client_id)}},
             [&handle, reply = std::move(reply)](std::optional<Result<Json>> result) {
               if (!result) return reply(make_error(std::string(kNoRelayClients)));
               if (!*result) return reply(make_error(result->error()));
               handle.emit_event("ai-clients-changed", Json::object());
               reply(std::string("null"));
             });
}

Result<bool> decode_set_address_only(const Json& args) {
  if (!args.is_object() || !args.contains("allowed"))
    return make_error("missing argument 'allowed'");
  const Json& allowed = args.at("allowed");
  if (!allowed.is_boolean()) return make_error("argument 'allowed' must be a boolean");
  return allowed.get<bool>();
}

void set_address_only(connection::AppHandle& handle, AppState& state, bool allowed,
                      std::function<void(Result<std::string>)> reply) {
  call_relay(state, connection::kSetAddressOnlyMethod, Json{{"allowed", allowed}},
             [&handle, reply = std::move(reply)](std::optional<Result<Json>> result) {
               if (!result) return reply(make_error(std::string(kNoRelayClients)));
               if (!*result) return reply(make_error(result->error()));
               const Json& got = result->value();
               const bool now = got.is_object() && got.contains("address_only") &&
                                got["address_only"].is_boolean() && got["address_only"].get<bool>();
               handle.emit_event("ai-clients-changed", Json::object());
               reply(std::string(now ? "true" : "false"));
             });
}

std::string get_config(AppState& state) {
  const auto config = state.config_copy();
  return config ? config::to_json_compact(*config) : "null";
}

namespace {

// How much a mode lets through: Off < Ask me < Always on.
int reach(config::ToolAuthMode mode) {
  switch (mode) {
    case config::ToolAuthMode::Disabled:
      return 0;
    case config::ToolAuthMode::RequireEnable:
      return 1;
    case config::ToolAuthMode::PreAuthorized:
      return 2;
  }
  return 2;
}

}  // namespace

Status set_tool_auth_mode(AppState& state, const ModeArgs& args) {
  Status saved = Ok{};
  {
    const std::lock_guard lock(state.config_mutex);
    if (!state.config) return Ok{};
    const bool narrows = reach(args.mode) < reach(state.config->auth_mode(args.tool));
    auto& modes = state.config->tool_auth_modes;
    std::optional<config::ToolAuthMode> before;
    if (const auto it = modes.find(args.tool); it != modes.end()) before = it->second;
    modes[args.tool] = args.mode;
    // Held across the save so that the file ends with the last completed update.
    saved = config::save_config(*state.config);
    if (saved) state.saved = state.config;
    // A choice that narrows access applies at once, saved or not: the user asked for less. One
    // that widens it applies only once the file holds it; until then the running program keeps
    // what the file holds, which is also what applies after a restart.
    if (!saved && !narrows) {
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

bool file_changed_elsewhere(AppState& state) {
  std::optional<config::AppConfig> saved;
  {
    const std::lock_guard lock(state.config_mutex);
    saved = state.saved;
  }
  if (!saved) return false;
  const auto on_disk = config::load_config();
  return !on_disk.ok() || !on_disk->has_value() || **on_disk != *saved;
}

Status open_url(const std::string& url) { return tools::spawn_detached({"xdg-open", url}); }

namespace {

constexpr std::string_view kLoginCodeMethod = "corvane/login_code";
constexpr std::string_view kNotConnected =
    "Corvane is not connected to the relay; the account page opens once it is";

// A code as the relay makes them: URL-safe characters only, so that it goes into the address
// as it is and cannot add to it.
bool usable_code(const Json& result) {
  if (!result.is_object()) return false;
  const auto code = result.find("code");
  if (code == result.end() || !code->is_string()) return false;
  const auto& text = code->get_ref<const std::string&>();
  return !text.empty() && text.size() <= 256 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

void open_account_page(AppState& state, const std::string& relay_host,
                       std::function<Status(const std::string& url)> open,
                       std::function<void(Status)> reply) {
  const auto config = state.config_copy();
  if (!config || config->token.empty()) {
    reply(make_error("Corvane is not registered yet"));
    return;
  }
  const std::string page = "https://" + relay_host + "/account";
  state.sessions.post(0, [page, token = config->token, open = std::move(open),
                          reply = std::move(reply)](connection::SessionState* session) mutable {
    if (session == nullptr) {
      reply(make_error(std::string(kNotConnected)));
      return;
    }
    if (!session->relay_capabilities.has(kCapLoginCode)) {
      // A relay that hands out no codes knows the token link only.
      reply(open(page + "?token=" + token));
      return;
    }
    // Offered, but the connection is ending: the next one asks.
    if (!session->relay_calls) {
      reply(make_error(std::string(kNotConnected)));
      return;
    }
    auto calls = session->relay_calls;
    asio::co_spawn(
        calls->strand(),
        [calls, page, open = std::move(open),
         reply = std::move(reply)]() mutable -> asio::awaitable<void> {
          auto result = co_await calls->call(kLoginCodeMethod, Json::object(), kRelayCallTimeout);
          if (!result) {
            reply(make_error(result.error()));
          } else if (!usable_code(*result)) {
            reply(make_error("The relay's answer holds no usable login code"));
          } else {
            reply(open(page + "?code=" + result->at("code").get<std::string>()));
          }
        },
        asio::detached);
  });
}

boost::asio::awaitable<Result<config::AppConfig>> register_device(
    connection::AppHandle& handle, AppState& state, const ConnectionEnv& env,
    config::RegistrationOptions options) {
  // Before the relay is asked: a device registered there whose token cannot be kept here is
  // lost, and the user would be told to check the network.
  if (auto writable = config::check_config_writable(); !writable)
    co_return make_error(writable.error());
  auto registered = co_await config::register_new_device(std::move(options));
  if (!registered) co_return registered;
  {
    const std::lock_guard lock(state.config_mutex);
    state.config = registered.value();
  }
  if (auto saved = config::save_config(registered.value()); !saved) {
    co_return make_error(saved.error());
  }
  {
    const std::lock_guard lock(state.config_mutex);
    state.saved = registered.value();
  }
  start_connection(handle, state, env);
  co_return registered;
}

}  // namespace corvane::app
