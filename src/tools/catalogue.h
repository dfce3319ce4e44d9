#pragma once

#include <string_view>

#include "common/json.h"
#include "config/app_config.h"

namespace corvane::tools {

// The tool catalogue for "tools/list", built afresh from the modes of the configuration.
Json tool_list(const config::AppConfig& config);

// dump_compact(tool_list(config)), without building the tree on every request. The catalogue is
// a pure function of three modes, so the 27 texts are made once; the view stays valid for the
// life of the process.
std::string_view tool_list_text(const config::AppConfig& config);

}  // namespace corvane::tools
