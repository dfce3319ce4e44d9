#include "config/app_config.h"

#include <algorithm>
#include <array>

#include "common/json.h"

namespace corvane::config {
namespace {

constexpr std::array<std::string_view, 3> kModeTexts = {"disabled", "require_enable",
                                                        "pre_authorized"};

// Tools that count as pre-authorised when the user stored nothing for them.
constexpr std::array<std::string_view, 3> kReadOnlyTools = {"read_file", "list_files",
                                                            "take_screenshot"};

// Writes the record by hand: Json objects are ordered by key, the record by declaration.
std::string serialise(const AppConfig& c, bool pretty) {
  const std::string nl = pretty ? "\n" : "";
  const std::string in1 = pretty ? "  " : "";
  const std::string in2 = pretty ? "    " : "";
  const std::string colon = pretty ? ": " : ":";
  std::string out = "{" + nl;
  const auto member = [&](std::string_view key, const std::string& value_text, bool last) {
    out += in1 + quote_json(key) + colon + value_text + (last ? "" : ",") + nl;
  };
  member("device_id", quote_json(c.device_id), false);
  member("username", quote_json(c.username), false);
  member("token", quote_json(c.token), false);
  member("plan", quote_json(c.plan), false);

  std::string modes = "{";
  if (!c.tool_auth_modes.empty()) {
    modes += nl;
    std::size_t i = 0;
    for (const auto& [tool, mode] : c.tool_auth_modes) {
      modes += in2 + quote_json(tool) + colon + quote_json(to_text(mode));
      modes += (++i < c.tool_auth_modes.size() ? "," : "") + nl;
    }
    modes += in1;
  }
  modes += "}";
  member("tool_auth_modes", modes, false);

  std::string tools = "[";
  if (!c.enabled_tools.empty()) {
    tools += nl;
    for (std::size_t i = 0; i < c.enabled_tools.size(); ++i) {
      tools +=
          in2 + quote_json(c.enabled_tools[i]) + (i + 1 < c.enabled_tools.size() ? "," : "") + nl;
    }
    tools += in1;
  }
  tools += "]";
  member("enabled_tools", tools, true);
  out += "}";
  return out;
}

Result<std::string> required_string(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return make_error(std::string("missing field `") + key + "`");
  if (!it->is_string()) return make_error(std::string("field `") + key + "` must be a string");
  return it->get<std::string>();
}

}  // namespace

std::string_view to_text(ToolAuthMode mode) {
  return kModeTexts.at(static_cast<std::size_t>(mode));
}

std::optional<ToolAuthMode> parse_tool_auth_mode(std::string_view text) {
  for (std::size_t i = 0; i < kModeTexts.size(); ++i) {
    if (kModeTexts[i] == text) return static_cast<ToolAuthMode>(i);
  }
  return std::nullopt;
}

ToolAuthMode AppConfig::auth_mode(std::string_view tool) const {
  if (const auto it = tool_auth_modes.find(std::string(tool)); it != tool_auth_modes.end()) {
    return it->second;
  }
  if (std::find(enabled_tools.begin(), enabled_tools.end(), tool) != enabled_tools.end()) {
    return ToolAuthMode::PreAuthorized;
  }
  if (std::find(kReadOnlyTools.begin(), kReadOnlyTools.end(), tool) != kReadOnlyTools.end()) {
    return ToolAuthMode::PreAuthorized;
  }
  return ToolAuthMode::RequireEnable;
}

std::string to_json_compact(const AppConfig& config) { return serialise(config, false); }
std::string to_json_pretty(const AppConfig& config) { return serialise(config, true); }

Result<AppConfig> parse_config(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return make_error(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return make_error("configuration must be a JSON object");

  AppConfig config;
  for (const auto& [key, target] :
       {std::pair{"device_id", &config.device_id}, std::pair{"username", &config.username},
        std::pair{"token", &config.token}, std::pair{"plan", &config.plan}}) {
    auto value = required_string(root, key);
    if (!value) return make_error(value.error());
    *target = std::move(*value);
  }

  if (const auto it = root.find("tool_auth_modes"); it != root.end()) {
    if (!it->is_object()) return make_error("field `tool_auth_modes` must be an object");
    for (const auto& [tool, mode_value] : it->items()) {
      const auto mode = mode_value.is_string()
                            ? parse_tool_auth_mode(mode_value.get_ref<const std::string&>())
                            : std::nullopt;
      if (!mode) return make_error("unknown authorisation mode for `" + tool + "`");
      config.tool_auth_modes.emplace(tool, *mode);
    }
  }
  if (const auto it = root.find("enabled_tools"); it != root.end()) {
    if (!it->is_array()) return make_error("field `enabled_tools` must be an array");
    for (const auto& tool : *it) {
      if (!tool.is_string()) return make_error("field `enabled_tools` must hold strings");
      config.enabled_tools.push_back(tool.get<std::string>());
    }
  }
  return config;
}

}  // namespace corvane::config
