#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "config/app_config.h"
#include "connection/session.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::connection {

class AppHandle;

// What a tool body may use; lives in dispatch_tool's frame for the whole call.
struct ToolCall {
  AppHandle& handle;
  const config::AppConfig& config;
  SessionState& session;
  const Json& args;
  const tools::ToolContext& context;
};

using ToolBody = boost::asio::awaitable<tools::ToolOutcome> (*)(const ToolCall&);

// Everything the program knows of one tool: the catalogue, the dispatcher, enable_tool and the
// activity summary all read these rows, so a new tool is one row and its body.
struct ToolRow {
  std::string_view name;
  // The authorisation name whose gate a call passes first, and whose mode decides how the
  // catalogue lists the tool (not at all while it is disabled); empty for tools without a gate,
  // which are always listed.
  std::string_view auth_name;
  // enable_tool accepts the tool's own name (consent under it opens no gate, which asks for
  // auth_name).
  bool enable_tool_accepts;
  // The catalogue's "description": in "Always on" mode, or always for a tool without a gate.
  std::string_view description;
  // The "description" in "Ask me" mode (gated tools only).
  std::string_view ask_me_description;
  // The catalogue's "inputSchema".
  Json (*input_schema)();
  // The one-line summary of a call's arguments for the activity log.
  std::string (*summary)(const Json& args);
  ToolBody body;
};

// Every tool, in catalogue order.
std::span<const ToolRow> tool_rows();

// The row of exactly this name (case-sensitive, no trimming), or nullptr.
const ToolRow* find_tool(std::string_view name);

// The names enable_tool accepts that are no tool's: the authorisation name of the desktop
// tools, and the key-press tool's name, under which consent may be recorded ahead of it.
inline constexpr std::array<std::string_view, 2> kEnableableNonTools = {"desktop_control",
                                                                        "keyboard_press"};

// True for the names enable_tool accepts: the rows that say so and kEnableableNonTools.
bool enable_tool_accepts(std::string_view name);

}  // namespace corvane::connection
