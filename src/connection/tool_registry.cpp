#include "connection/tool_registry.h"

#include <algorithm>
#include <cstdint>

#include "common/utf8.h"
#include "tools/args.h"
#include "tools/desktop_tools.h"
#include "tools/files.h"
#include "tools/screen_tools.h"
#include "tools/shell.h"

namespace corvane::connection {
namespace {

using boost::asio::awaitable;
using tools::arg_member;
using tools::ToolOutcome;

// --- bodies ------------------------------------------------------------------------------------

// A body of the tools layer, which sees only its arguments and the tool context.
using LocalBody = awaitable<ToolOutcome> (*)(const Json& args, const tools::ToolContext& context);

template <LocalBody Body>
awaitable<ToolOutcome> local(const ToolCall& call) {
  return Body(call.args, call.context);
}

awaitable<ToolOutcome> enable(const ToolCall& call) {
  co_return enable_tool(call.args, call.config, call.session, call.handle);
}

awaitable<ToolOutcome> disable(const ToolCall& call) {
  co_return disable_tool(call.args, call.config, call.session);
}

// --- input schemas -----------------------------------------------------------------------------

Json property(const char* type, const char* description = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  if (description != nullptr) p["description"] = description;
  return p;
}

Json schema(Json properties, Json required = nullptr) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.is_null()) s["required"] = std::move(required);
  return s;
}

Json auth_names_enum() { return Json::array({"write_file", "shell_exec", "desktop_control"}); }

// --- summaries ---------------------------------------------------------------------------------

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::string string_or(const Json& args, std::string_view key, std::string_view fallback) {
  const Json& value = arg_member(args, key);
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Cut to at most max_bytes, never inside a character, with "…" when anything was dropped.
std::string cut(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::string out(utf8_prefix(text, max_bytes));
  out += kEllipsis;
  return out;
}

// A coordinate for the summary: a missing or non-numeric one counts as 0.
std::int32_t coordinate(const Json& args, std::string_view key) {
  return tools::int32_argument(arg_member(args, key)).value_or(0);
}

// --- the rows ----------------------------------------------------------------------------------

constexpr std::string_view kEnableToolDescription =
    "Enable a sensitive tool for this session. IMPORTANT: You MUST ask the user for explicit "
    "confirmation before calling this. Say exactly what the tool does and what risks it "
    "carries. Only call enable_tool after the user has confirmed they want to proceed.";

constexpr ToolRow kTools[] = {
    {
        "screenshot",
        "",
        false,
        "Capture a screenshot of the screen",
        "",
        [] {
          return schema({{"screen", property("integer", "Screen index (0 = primary)")}});
        },
        [](const Json&) -> std::string { return "captured screen"; },
        local<tools::screenshot>,
    },
    {
        "get_screen_info",
        "",
        false,
        "Get information about connected displays",
        "",
        [] { return schema(Json::object()); },
        [](const Json&) -> std::string { return "queried screen info"; },
        local<tools::get_screen_info>,
    },
    {
        "read_file",
        "",
        false,
        "Read the contents of a file on the user's computer",
        "",
        [] {
          return schema(
              {{"path", property("string", "Absolute or home-relative path (~ supported)")}},
              Json::array({"path"}));
        },
        [](const Json& args) { return "read " + string_or(args, "path", "?"); },
        local<tools::read_file>,
    },
    {
        "enable_tool",
        "",
        false,
        kEnableToolDescription,
        "",
        [] {
          Json tool = property("string", "The tool to enable");
          tool["enum"] = auth_names_enum();
          return schema({{"tool", std::move(tool)}}, Json::array({"tool"}));
        },
        [](const Json& args) { return "enabled " + string_or(args, "tool", "?"); },
        enable,
    },
    {
        "disable_tool",
        "",
        false,
        "Disable a previously enabled sensitive tool for this session",
        "",
        [] {
          Json tool = property("string");
          tool["enum"] = auth_names_enum();
          return schema({{"tool", std::move(tool)}}, Json::array({"tool"}));
        },
        [](const Json& args) { return "disabled " + string_or(args, "tool", "?"); },
        disable,
    },
    {
        "write_file",
        "write_file",
        true,
        "Write content to a file on the user's computer.",
        "Write content to a file on the user's computer. Requires enable_tool first.",
        [] {
          return schema({{"path", property("string", "File path (~ supported)")},
                         {"content", property("string", "File content to write")}},
                        Json::array({"path", "content"}));
        },
        [](const Json& args) { return "wrote " + string_or(args, "path", "?"); },
        local<tools::write_file>,
    },
    {
        "shell_exec",
        "shell_exec",
        true,
        "Run a shell command on the user's computer.",
        "Run a shell command on the user's computer. Requires enable_tool first.",
        [] {
          Json timeout = property("integer");
          timeout["default"] = 30;
          return schema({{"command", property("string")}, {"timeout_secs", std::move(timeout)}},
                        Json::array({"command"}));
        },
        [](const Json& args) { return "$ " + cut(string_or(args, "command", "?"), 50); },
        local<tools::shell_exec>,
    },
    {
        "mouse_move",
        "desktop_control",
        true,
        "Move the mouse to (x, y).",
        "Move the mouse to (x, y). Requires enable_tool first.",
        [] {
          return schema({{"x", property("integer")}, {"y", property("integer")}},
                        Json::array({"x", "y"}));
        },
        [](const Json& args) {
          return "moved to (" + std::to_string(coordinate(args, "x")) + ", " +
                 std::to_string(coordinate(args, "y")) + ")";
        },
        local<tools::mouse_move>,
    },
    {
        "mouse_click",
        "desktop_control",
        true,
        "Click the mouse. Requires enable_tool first.",
        "Click the mouse. Requires enable_tool first.",
        [] {
          Json button = property("string");
          button["enum"] = Json::array({"left", "right", "middle"});
          button["default"] = "left";
          Json double_click = property("boolean");
          double_click["default"] = false;
          return schema({{"button", std::move(button)}, {"double", std::move(double_click)}});
        },
        [](const Json& args) { return string_or(args, "button", "left") + " click"; },
        local<tools::mouse_click>,
    },
    {
        "keyboard_type",
        "desktop_control",
        true,
        "Type text using the keyboard. Requires enable_tool first.",
        "Type text using the keyboard. Requires enable_tool first.",
        [] {
          return schema({{"text", property("string")}}, Json::array({"text"}));
        },
        [](const Json& args) { return "typed \"" + cut(string_or(args, "text", ""), 30) + "\""; },
        local<tools::keyboard_type>,
    },
};

}  // namespace

std::span<const ToolRow> tool_rows() { return kTools; }

const ToolRow* find_tool(std::string_view name) {
  for (const ToolRow& row : kTools) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool enable_tool_accepts(std::string_view name) {
  if (const ToolRow* row = find_tool(name); row != nullptr) return row->enable_tool_accepts;
  return std::find(kEnableableNonTools.begin(), kEnableableNonTools.end(), name) !=
         kEnableableNonTools.end();
}

}  // namespace corvane::connection
