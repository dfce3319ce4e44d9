#pragma once

#include <string_view>

#include "common/json.h"
#include "config/app_config.h"

namespace corvane::connection {

// The tool catalogue for "tools/list", built afresh from the registry's rows and the modes of
// the configuration's authorisation names.
Json tool_list(const config::AppConfig& config);

// dump_compact(tool_list(config)), without building the tree on every request. The catalogue is
// a pure function of the three authorisation names' modes, so the 27 texts are made once; the
// view stays valid for the life of the process.
std::string_view tool_list_text(const config::AppConfig& config);

}  // namespace corvane::connection
