#pragma once

#include "common/json.h"
#include "config/app_config.h"

namespace corvane::tools {

// The tool catalogue for "tools/list", built afresh from the modes of the configuration.
Json tool_list(const config::AppConfig& config);

}  // namespace corvane::tools
