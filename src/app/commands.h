#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "app/app_state.h"
#include "common/json.h"
#include "common/result.h"
#include "config/app_config.h"
#include "config/registration.h"

namespace corvane::connection {
class AppHandle;
}

namespace corvane::app {

// Decoded arguments of set_tool_auth_mode / set_tool_enabled.
struct ModeArgs {
  std::string tool;
  config::ToolAuthMode mode = config::ToolAuthMode::RequireEnable;
};

// "tool" (string) then "mode" (one of the three texts). Errors name the argument.
Result<ModeArgs> decode_set_tool_auth_mode(const Json& args);
// "tool" (string) then "enabled" (boolean): true is pre_authorized, false disabled.
Result<ModeArgs> decode_set_tool_enabled(const Json& args);
// "url" (string).
Result<std::string> decode_open_url(const Json& args);

// "tool": one of the three authorisation names.
Result<std::string> decode_end_session_tool(const Json& args);

// get_session_tools: the authorisation names consented for the live connection, as a JSON array
// text ("[]" without one). reply runs on the connection's strand, or at once.
void get_session_tools(AppState& state, std::function<void(std::string)> reply);

// end_session_tool: the user's "Turn off". The consent recorded on the connection numbered
// generation (0: the live one) ends there, and a newer connection's is never touched; the
// refusal of enable_tool for the tool holds on every connection until allow_session_tool or the
// end of the process. Sends "tool-turned-off" when the tool was not turned off yet, and
// "tool-disabled" when a consent of that connection ended. done runs once it is applied or
// dropped.
void end_session_tool(connection::AppHandle& handle, AppState& state, std::string tool,
                      std::uint64_t generation, std::function<void()> done);

// allow_session_tool: the user turns a tool turned off with end_session_tool on again:
// enable_tool is accepted for it once more (the AI still asks and calls it; no consent is
// recorded here). Sends "tool-allowed" when the tool was turned off.
void allow_session_tool(connection::AppHandle& handle, AppState& state, const std::string& tool);

// get_turned_off_tools: the authorisation names turned off with end_session_tool and not
// allowed again, as a JSON array text in the window's order.
std::string get_turned_off_tools(AppState& state);

// get_ai_clients: the AI clients allowed on this endpoint, as the relay lists them:
// {"available": false} while no connection to a relay that answers it is live, otherwise
// {"available": true, "clients": [{"client_id", "client_name", "client_site", "allowed_at",
// "last_used"}], "address_only": bool}. reply runs on the connection's strand, or at once.
void get_ai_clients(AppState& state, std::function<void(Result<std::string>)> reply);

// remove_ai_client: "client_id" (string): the relay ends every token of that client at once.
// Sends "ai-clients-changed" once it has.
Result<std::string> decode_remove_ai_client(const Json& args);
void remove_ai_client(connection::AppHandle& handle, AppState& state, std::string client_id,
                      std::function<void(Result<std::string>)> reply);

// set_address_only: "allowed" (boolean): the relay lets AI clients in with the address alone
// (or stops doing so). The result is the switch as the relay now holds it.
Result<bool> decode_set_address_only(const Json& args);
void set_address_only(connection::AppHandle& handle, AppState& state, bool allowed,
                      std::function<void(Result<std::string>)> reply);

// get_config: the compact configuration text, or "null".
std::string get_config(AppState& state);

// Sets one tool's mode and saves, both under the config lock. Without a configuration nothing
// happens. A failed save returns "The choice could not be saved: " followed by the save's error;
// a choice that narrows what applies (Always on, Ask me, Off, in that order) stays applied in
// memory, one that widens it is taken back to what the file holds.
Status set_tool_auth_mode(AppState& state, const ModeArgs& args);

// get_file_changed: whether the configuration file no longer holds what Corvane last read or
// wrote there (another program changed it, or removed or broke it): what it holds then applies
// only after a restart. False before Corvane has read or written it. Reads the file.
bool file_changed_elsewhere(AppState& state);

// open_url: hands url unchanged to the desktop's opener (xdg-open), started detached. Returns
// once it has started; the error describes why it could not be.
Status open_url(const std::string& url);

// open_account_page: opens the relay's account page through open (the desktop's opener, as
// open_url). When the live connection's relay offered "login-code", the address carries a
// one-time code that the agent asks for on that connection ("/account?code="), never the device
// token (nor while that connection is ending); a relay that did not offer it gets the token as
// before ("/account?token=", the token as stored). reply runs once, on the connection's strand or
// at once: an error without a registration or a connection, when the relay gave no usable code, or
// when open failed.
void open_account_page(AppState& state, const std::string& relay_host,
                       std::function<Status(const std::string& url)> open,
                       std::function<void(Status)> reply);

// register_device: registers, stores the new configuration, saves it and starts the connection.
// A failed save keeps the new configuration in memory and starts nothing.
boost::asio::awaitable<Result<config::AppConfig>> register_device(
    connection::AppHandle& handle, AppState& state, const ConnectionEnv& env,
    config::RegistrationOptions options);

}  // namespace corvane::app
