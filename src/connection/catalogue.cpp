#include "connection/catalogue.h"

#include <algorithm>
#include <array>
#include <string>

#include "connection/session.h"
#include "connection/tool_registry.h"

namespace corvane::connection {
namespace {

using config::ToolAuthMode;

// One mode per authorisation name, in kAuthNames order.
using Modes = std::array<ToolAuthMode, kAuthNames.size()>;

ToolAuthMode mode_of(const Modes& modes, std::string_view auth_name) {
  const auto at = std::find(kAuthNames.begin(), kAuthNames.end(), auth_name);
  // Every gated row names one of kAuthNames (the registry's tests hold it to that).
  return at == kAuthNames.end() ? ToolAuthMode::Disabled
                                : modes[static_cast<std::size_t>(at - kAuthNames.begin())];
}

Json build(const Modes& modes) {
  Json tools = Json::array();
  for (const ToolRow& row : tool_rows()) {
    std::string_view description = row.description;
    if (!row.auth_name.empty()) {
      const ToolAuthMode mode = mode_of(modes, row.auth_name);
      if (mode == ToolAuthMode::Disabled) continue;
      if (mode == ToolAuthMode::RequireEnable) description = row.ask_me_description;
    }
    Json entry = Json::object();
    entry["name"] = std::string(row.name);
    entry["description"] = std::string(description);
    entry["inputSchema"] = row.input_schema();
    tools.push_back(std::move(entry));
  }
  return tools;
}

Modes modes_of(const config::AppConfig& config) {
  Modes modes{};
  for (std::size_t i = 0; i < kAuthNames.size(); ++i) modes[i] = config.auth_mode(kAuthNames[i]);
  return modes;
}

constexpr std::size_t kModes = 3;
constexpr std::size_t kCombinations = kModes * kModes * kModes;
static_assert(kAuthNames.size() == 3, "the text cache is indexed by three modes");

std::size_t index_of(const Modes& modes) {
  std::size_t index = 0;
  for (const ToolAuthMode mode : modes) index = index * kModes + static_cast<std::size_t>(mode);
  return index;
}

}  // namespace

Json tool_list(const config::AppConfig& config) { return build(modes_of(config)); }

std::string_view tool_list_text(const config::AppConfig& config) {
  static const std::array<std::string, kCombinations> texts = [] {
    std::array<std::string, kCombinations> out;
    constexpr ToolAuthMode all[kModes] = {ToolAuthMode::Disabled, ToolAuthMode::RequireEnable,
                                          ToolAuthMode::PreAuthorized};
    for (const ToolAuthMode w : all) {
      for (const ToolAuthMode s : all) {
        for (const ToolAuthMode d : all) {
          const Modes modes = {w, s, d};
          out[index_of(modes)] = dump_compact(build(modes));
        }
      }
    }
    return out;
  }();
  return texts[index_of(modes_of(config))];
}

}  // namespace corvane::connection
