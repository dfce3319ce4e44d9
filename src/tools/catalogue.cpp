#include "tools/catalogue.h"

#include <array>
#include <string>

namespace corvane::tools {
namespace {

using config::ToolAuthMode;

constexpr const char* kRequiresEnable = " Requires enable_tool first.";

Json property(const char* type, const char* description = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  if (description != nullptr) p["description"] = description;
  return p;
}

Json sensitive_names_enum() { return Json::array({"write_file", "shell_exec", "desktop_control"}); }

Json schema(Json properties, Json required = nullptr) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.is_null()) s["required"] = std::move(required);
  return s;
}

Json entry(const char* name, std::string description, Json input_schema) {
  Json e = Json::object();
  e["name"] = name;
  e["description"] = std::move(description);
  e["inputSchema"] = std::move(input_schema);
  return e;
}

std::string with_suffix(const char* text, ToolAuthMode mode) {
  std::string out = text;
  if (mode == ToolAuthMode::RequireEnable) out += kRequiresEnable;
  return out;
}

Json build(ToolAuthMode write_mode, ToolAuthMode shell_mode, ToolAuthMode desktop_mode) {
  Json tools = Json::array();

  tools.push_back(entry("screenshot", "Capture a screenshot of the screen",
                        schema({{"screen", property("integer", "Screen index (0 = primary)")}})));
  tools.push_back(
      entry("get_screen_info", "Get information about connected displays", schema(Json::object())));
  tools.push_back(
      entry("read_file", "Read the contents of a file on the user's computer",
            schema({{"path", property("string", "Absolute or home-relative path (~ supported)")}},
                   Json::array({"path"}))));

  Json enable_prop = property("string", "The tool to enable");
  enable_prop["enum"] = sensitive_names_enum();
  tools.push_back(entry(
      "enable_tool",
      "Enable a sensitive tool for this session. IMPORTANT: You MUST ask the user for explicit "
      "confirmation before calling this. Say exactly what the tool does and what risks it "
      "carries. Only call enable_tool after the user has confirmed they want to proceed.",
      schema({{"tool", enable_prop}}, Json::array({"tool"}))));

  Json disable_prop = property("string");
  disable_prop["enum"] = sensitive_names_enum();
  tools.push_back(entry("disable_tool",
                        "Disable a previously enabled sensitive tool for this session",
                        schema({{"tool", disable_prop}}, Json::array({"tool"}))));

  if (write_mode != ToolAuthMode::Disabled) {
    tools.push_back(entry(
        "write_file", with_suffix("Write content to a file on the user's computer.", write_mode),
        schema({{"path", property("string", "File path (~ supported)")},
                {"content", property("string", "File content to write")}},
               Json::array({"path", "content"}))));
  }

  if (shell_mode != ToolAuthMode::Disabled) {
    Json timeout = property("integer");
    timeout["default"] = 30;
    tools.push_back(entry("shell_exec",
                          with_suffix("Run a shell command on the user's computer.", shell_mode),
                          schema({{"command", property("string")}, {"timeout_secs", timeout}},
                                 Json::array({"command"}))));
  }

  if (desktop_mode != ToolAuthMode::Disabled) {
    tools.push_back(entry(
        "mouse_move",
        std::string("Move the mouse to (x, y)") +
            (desktop_mode == ToolAuthMode::PreAuthorized ? "." : ". Requires enable_tool first."),
        schema({{"x", property("integer")}, {"y", property("integer")}}, Json::array({"x", "y"}))));

    Json button = property("string");
    button["enum"] = Json::array({"left", "right", "middle"});
    button["default"] = "left";
    Json double_click = property("boolean");
    double_click["default"] = false;
    tools.push_back(entry("mouse_click", "Click the mouse. Requires enable_tool first.",
                          schema({{"button", button}, {"double", double_click}})));

    tools.push_back(entry("keyboard_type",
                          "Type text using the keyboard. Requires enable_tool first.",
                          schema({{"text", property("string")}}, Json::array({"text"}))));
  }
  return tools;
}

constexpr std::size_t kModes = 3;

std::size_t index_of(ToolAuthMode mode) { return static_cast<std::size_t>(mode); }

}  // namespace

Json tool_list(const config::AppConfig& config) {
  return build(config.auth_mode("write_file"), config.auth_mode("shell_exec"),
               config.auth_mode("desktop_control"));
}

std::string_view tool_list_text(const config::AppConfig& config) {
  static const std::array<std::string, kModes* kModes* kModes> texts = [] {
    std::array<std::string, kModes * kModes * kModes> out;
    constexpr ToolAuthMode modes[kModes] = {ToolAuthMode::Disabled, ToolAuthMode::RequireEnable,
                                            ToolAuthMode::PreAuthorized};
    for (const ToolAuthMode w : modes) {
      for (const ToolAuthMode s : modes) {
        for (const ToolAuthMode d : modes) {
          out[(index_of(w) * kModes + index_of(s)) * kModes + index_of(d)] =
              dump_compact(build(w, s, d));
        }
      }
    }
    return out;
  }();
  const std::size_t w = index_of(config.auth_mode("write_file"));
  const std::size_t s = index_of(config.auth_mode("shell_exec"));
  const std::size_t d = index_of(config.auth_mode("desktop_control"));
  return texts[(w * kModes + s) * kModes + d];
}

}  // namespace corvane::tools
