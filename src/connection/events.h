#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvane::connection {

// The "tool-called" payload: "tool", "summary", "ok", "error" (only when !ok), "ts".
Json tool_called_payload(std::string_view tool, std::string_view summary, bool ok,
                         std::string_view error, std::chrono::system_clock::time_point time);

}  // namespace corvane::connection
