#pragma once

#include <string_view>

#include "common/version.h"

namespace corvane {

// The result of MCP "initialize", as the agent writes it (members in ascending key order). The
// relay answers initialize itself with the same bytes, so that a client can connect while the
// computer is offline and sees no difference when it is online.
inline constexpr std::string_view kInitializeResultJson =
    R"({"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
    R"("serverInfo":{"name":"Corvane","version":")" CORVANE_VERSION R"("}})";

}  // namespace corvane
