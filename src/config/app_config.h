#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::config {

// How the remote AI may use a tool. The order is the order of the texts in the page's controls.
enum class ToolAuthMode { Disabled, RequireEnable, PreAuthorized };

// "disabled", "require_enable" or "pre_authorized".
std::string_view to_text(ToolAuthMode mode);

// Exact, case-sensitive match of one of the three texts.
std::optional<ToolAuthMode> parse_tool_auth_mode(std::string_view text);

// The persisted configuration. A plain value: copy it whole, never keep a reference into the
// shared state.
struct AppConfig {
  std::string device_id;
  std::string username;
  std::string token;
  std::string plan;
  std::map<std::string, ToolAuthMode> tool_auth_modes;
  std::vector<std::string> enabled_tools;

  // The mode that applies to a tool name: the stored mode, else pre-authorised when listed in
  // enabled_tools or one of the built-in read-only names, else RequireEnable.
  ToolAuthMode auth_mode(std::string_view tool) const;

  bool operator==(const AppConfig&) const = default;
};

// The configuration as JSON text with the keys in declaration order: compact (for the page) or
// two-space pretty without a trailing newline (for the file).
std::string to_json_compact(const AppConfig& config);
std::string to_json_pretty(const AppConfig& config);

// Strict reading of a configuration text (see config_store.h for the file).
Result<AppConfig> parse_config(std::string_view text);

}  // namespace corvane::config
